// The binary property-list layout: "bplist00", the objects, an offset table giving
// each object's position, and a 32-byte trailer (6 unused bytes, the offset width,
// the reference width, the object count, the root object and the table's position,
// all big-endian). Each object starts with a marker byte: the high nibble is its kind,
// the low nibble its length, or 0xF when an integer object with the length follows.

#include "base/binary_property_list.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace lw::binary_plist {
namespace {

constexpr std::size_t headerSize = 8;
constexpr std::size_t trailerSize = 32;

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::size_t saturatingAdd(std::size_t a, std::size_t b, std::size_t cap) {
  return (a >= cap || b >= cap - a) ? cap : a + b;
}

struct Layout {
  std::string_view bytes;
  std::size_t offsetWidth = 0;
  std::size_t referenceWidth = 0;
  std::size_t objectCount = 0;
  std::size_t root = 0;
  std::size_t tableStart = 0;  // objects lie in [headerSize, tableStart)
};

std::optional<Layout> layoutOf(std::string_view bytes) {
  if (bytes.size() < headerSize + trailerSize || bytes.substr(0, headerSize) != "bplist00")
    return std::nullopt;
  const std::size_t trailer = bytes.size() - trailerSize;
  Layout layout;
  layout.bytes = bytes;
  layout.offsetWidth = static_cast<std::uint8_t>(bytes[trailer + 6]);
  layout.referenceWidth = static_cast<std::uint8_t>(bytes[trailer + 7]);
  const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
  const std::uint64_t root = bigEndian(bytes, trailer + 16, 8);
  const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
  if (layout.offsetWidth < 1 || layout.offsetWidth > 8 || layout.referenceWidth < 1 ||
      layout.referenceWidth > 8)
    return std::nullopt;
  if (table < headerSize || table > trailer || objects == 0 ||
      objects > (trailer - table) / layout.offsetWidth || root >= objects)
    return std::nullopt;
  layout.objectCount = static_cast<std::size_t>(objects);
  layout.root = static_cast<std::size_t>(root);
  layout.tableStart = static_cast<std::size_t>(table);
  return layout;
}

// One object as far as the walk needs it: where its references are, how many (for a
// dictionary the keys come first), what its node allocates besides the node itself,
// and for text where its characters are.
struct Object {
  unsigned kind = 0;
  std::size_t referencesAt = 0;
  std::size_t referenceCount = 0;
  std::size_t keyCount = 0;
  std::size_t payload = 0;
  std::size_t textAt = 0;
  std::size_t textBytes = 0;
};

std::optional<Object> objectAt(const Layout& layout, std::size_t index) {
  const std::string_view bytes = layout.bytes;
  const std::uint64_t position =
      bigEndian(bytes, layout.tableStart + index * layout.offsetWidth, layout.offsetWidth);
  if (position < headerSize || position >= layout.tableStart) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(position);
  const auto marker = static_cast<std::uint8_t>(bytes[at++]);
  const unsigned kind = marker >> 4;
  std::uint64_t length = marker & 0x0F;
  // Only sized kinds carry a length; the others (null, booleans, integers, reals,
  // dates, identifiers) have small fixed payloads.
  const bool sized =
      kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD;
  if (!sized) return Object{kind, at, 0, 0, 16};
  if (length == 0x0F) {
    if (at >= layout.tableStart) return std::nullopt;
    const auto lengthMarker = static_cast<std::uint8_t>(bytes[at++]);
    if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3) return std::nullopt;
    const std::size_t width = std::size_t{1} << (lengthMarker & 0x0F);
    if (width > layout.tableStart - at) return std::nullopt;
    length = bigEndian(bytes, at, width);
    at += width;
  }
  const std::size_t room = layout.tableStart - at;
  if (kind == 0x4 || kind == 0x5 || kind == 0x6) {
    // UTF-16 text is converted into a buffer of 4 bytes per unit.
    const std::uint64_t unitBytes = kind == 0x6 ? 2 : 1;
    if (length > room / unitBytes) return std::nullopt;
    const auto count = static_cast<std::size_t>(length);
    return Object{kind, at, 0, 0, count * (kind == 0x6 ? 4 : 1) + 1, at, count * unitBytes};
  }
  const std::uint64_t references = kind == 0xD ? 2 * length : length;
  if (length > room / layout.referenceWidth || references > room / layout.referenceWidth)
    return std::nullopt;
  return Object{kind, at, static_cast<std::size_t>(references),
                kind == 0xD ? static_cast<std::size_t>(length) : 0, 0};
}

// libplist aborts on a dictionary key with a NUL character in it (its key getter
// asserts that the key's length is its C string length), so such a key is refused
// here, as is a key that is not text at all.
bool isUsableKey(const Layout& layout, std::size_t index) {
  const std::optional<Object> key = objectAt(layout, index);
  if (!key || (key->kind != 0x5 && key->kind != 0x6)) return false;
  const std::string_view text = layout.bytes.substr(key->textAt, key->textBytes);
  if (key->kind == 0x5) return text.find('\0') == std::string_view::npos;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    if (text[i] == '\0' && text[i + 1] == '\0') return false;
  return true;
}

}  // namespace

bool fitsParser(std::string_view bytes, const ParserLimits& limits) {
  const std::optional<Layout> found = layoutOf(bytes);
  if (!found) return false;
  const Layout& layout = *found;
  const std::size_t cap = limits.maximumBytes + 1;

  // Post-order walk with an explicit stack, so that depth costs memory, not stack;
  // each object's cost is computed once and reused for every further reference.
  enum : std::uint8_t { unvisited, open, done };
  std::vector<std::uint8_t> state(layout.objectCount, unvisited);
  std::vector<std::size_t> cost(layout.objectCount, 0);
  std::vector<std::size_t> height(layout.objectCount, 0);  // levels from an object down
  enum : std::uint8_t { unchecked, usable, unusable };
  std::vector<std::uint8_t> keyState(layout.objectCount, unchecked);
  struct Frame {
    std::size_t index;
    Object object;
    std::size_t next;
    std::size_t total;
    std::size_t childHeight;
  };
  std::vector<Frame> stack;

  const auto enter = [&](std::size_t index) -> bool {
    if (stack.size() == limits.maximumDepth) return false;
    std::optional<Object> object = objectAt(layout, index);
    if (!object) return false;
    state[index] = open;
    stack.push_back(Frame{index, *object, 0, saturatingAdd(nodeCost, object->payload, cap), 0});
    return true;
  };
  if (!enter(layout.root)) return false;
  while (true) {
    Frame& frame = stack.back();
    // A part of the tree already over the limit puts the whole tree over it.
    if (frame.total >= cap) return false;
    if (frame.next == frame.object.referenceCount) {
      state[frame.index] = done;
      cost[frame.index] = frame.total;
      height[frame.index] = frame.childHeight + 1;
      const std::size_t finished = frame.total;
      const std::size_t finishedHeight = frame.childHeight + 1;
      stack.pop_back();
      if (stack.empty()) return true;
      Frame& parent = stack.back();
      parent.total = saturatingAdd(parent.total, finished, cap);
      parent.childHeight = std::max(parent.childHeight, finishedHeight);
      continue;
    }
    const std::uint64_t child =
        bigEndian(bytes, frame.object.referencesAt + frame.next * layout.referenceWidth,
                  layout.referenceWidth);
    const bool isKey = frame.next < frame.object.keyCount;
    ++frame.next;
    if (child >= layout.objectCount) return false;
    const auto index = static_cast<std::size_t>(child);
    if (isKey) {
      if (keyState[index] == unchecked)
        keyState[index] = isUsableKey(layout, index) ? usable : unusable;
      if (keyState[index] == unusable) return false;
    }
    if (state[index] == open) return false;  // a container inside itself
    if (state[index] == done) {
      if (stack.size() + height[index] > limits.maximumDepth) return false;
      frame.total = saturatingAdd(frame.total, cost[index], cap);
      frame.childHeight = std::max(frame.childHeight, height[index]);
    } else if (!enter(index)) {  // invalidates `frame`
      return false;
    }
  }
}

}  // namespace lw::binary_plist
