#include "base/utf8.h"

namespace lw::UTF8 {

std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& position) {
  const auto lead = static_cast<unsigned char>(text[position]);
  std::size_t length;
  char32_t value;
  char32_t smallest;
  if (lead < 0x80) {
    ++position;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - position < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[position + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  position += length;
  return value;
}

bool isValid(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size())
    if (!nextCodePoint(text, position)) return false;
  return true;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> splitAtWhiteSpace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t wordStart = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t characterStart = position;
    const std::optional<char32_t> c = nextCodePoint(text, position);
    if (!c) {
      ++position;  // not text: it stays inside the word, it cannot separate
    } else if (isWhiteSpace(*c)) {
      if (characterStart > wordStart)
        words.push_back(text.substr(wordStart, characterStart - wordStart));
      wordStart = position;
    }
  }
  if (text.size() > wordStart) words.push_back(text.substr(wordStart));
  return words;
}

}  // namespace lw::UTF8
