// Property lists through libplist 2.2. Every node the library hands out is owned by
// one of the holders below, so nothing leaks on any path, including a throwing one.
//
// The XML parser and the clean-up recurse once per level of nesting, and an XML file
// within the size cap can open 150,000 levels, which takes the parser 7.5 MiB of
// stack: as much as a usual main thread has. So the parse runs on a thread of its own with a stack
// sized for the worst file under the cap, while the caller waits; only touched stack pages cost
// memory. Binary files are measured first (binary_property_list.h).

#include "base/property_list.h"

#include <plist/plist.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

#include "base/binary_property_list.h"
#include "base/utf8.h"

namespace lw {

PropertyListInteger PropertyListInteger::of(std::int64_t value) noexcept {
  return {static_cast<std::uint64_t>(value), value < 0};
}

std::string PropertyListInteger::decimal() const {
  if (!negative) return std::to_string(bits);
  // The magnitude of a two's-complement number; exact for -2^63 too.
  return "-" + std::to_string(~bits + 1);
}

namespace PropertyList {
namespace {

// Room for the deepest file within maximumFileBytes, four times over.
constexpr std::size_t parserStackBytes = 32 * 1024 * 1024;
// No binary file may cost the parser more memory than the worst XML file within the
// cap (about 250,000 nodes), nor nest deeper than any real Info.plist by far.
constexpr binary_plist::ParserLimits binaryParserLimits{32 * 1024 * 1024, 256};

struct StackedCall {
  std::function<void()> work;
  std::exception_ptr failure;
};

void* runStackedCall(void* argument) {
  auto* call = static_cast<StackedCall*>(argument);
  try {
    call->work();
  } catch (...) {
    call->failure = std::current_exception();
  }
  return nullptr;
}

// Runs work on a new thread with a stack of parserStackBytes and waits for it to end;
// rethrows what work threw.
void runOnParserStack(std::function<void()> work) {
  StackedCall call{std::move(work), nullptr};
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category());
  pthread_t thread;
  error = pthread_attr_setstacksize(&attributes, parserStackBytes);
  if (error == 0) error = pthread_create(&thread, &attributes, runStackedCall, &call);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category());
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

struct NodeDeleter {
  void operator()(void* node) const noexcept { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

struct XmlDeleter {
  void operator()(char* xml) const noexcept { plist_to_xml_free(xml); }
};

// libplist 2.2 keeps every integer as 64 unsigned bits and has no accessor for its
// sign, but it does remember whether the number read was negative: its XML writer
// prints "-5" for a -5 that was read, and 18446744073709551611 for that (unsigned)
// number, though both are the same bits. Only numbers above INT64_MAX are ambiguous,
// so only they pay for the look at the writer's output.
bool isNegativeInteger(plist_t node, std::uint64_t bits) {
  if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  Node copy(plist_copy(node));  // a root of its own, so the writer prints only the number
  char* written = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(copy.get(), &written, &length);
  std::unique_ptr<char, XmlDeleter> xml(written);
  if (!xml) throw std::bad_alloc();
  return std::string_view(xml.get(), length).find("<integer>-") != std::string_view::npos;
}

std::optional<PropertyListValue> valueOf(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return std::nullopt;
      std::string value(text, static_cast<std::size_t>(length));
      if (!UTF8::isValid(value)) return std::nullopt;
      return value;
    }
    case PLIST_UINT: {
      std::uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      return PropertyListInteger{bits, isNegativeInteger(node, bits)};
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    default:
      return PropertyListOther{};
  }
}

std::optional<PropertyListDictionary> parseOnThisStack(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (plist_is_binary(bytes.data(), size)) {
    if (!binary_plist::fitsParser(bytes, binaryParserLimits)) return std::nullopt;
  }
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), size, &parsed);
  Node root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  plist_dict_iter rawIterator = nullptr;
  plist_dict_new_iter(root.get(), &rawIterator);
  std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
  if (!iterator) throw std::bad_alloc();

  PropertyListDictionary dictionary;
  while (true) {
    char* rawKey = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root.get(), iterator.get(), &rawKey, &node);
    MallocText key(rawKey);
    if (!key || !node) return dictionary;
    if (!UTF8::isValid(key.get())) return std::nullopt;
    std::optional<PropertyListValue> value = valueOf(node);
    if (!value) return std::nullopt;
    dictionary.insert_or_assign(std::string(key.get()), std::move(*value));
  }
}

}  // namespace

std::optional<PropertyListDictionary> parseDictionary(std::string_view bytes) {
  std::optional<PropertyListDictionary> result;
  runOnParserStack([&] { result = parseOnThisStack(bytes); });
  return result;
}

}  // namespace PropertyList
}  // namespace lw
