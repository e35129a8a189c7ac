#include <array>
#include <string_view>

#include "base/utf8.h"
#include "install/archive_listing_text.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"

namespace lw {

namespace {

constexpr std::size_t modeStringLength = 10;

bool isPermissionCharacter(char32_t c) {
  return std::u32string_view(U"rwxstST-").find(c) != std::u32string_view::npos;
}

// The first field of one line, as far as the policy needs it: its first ten scalars and
// whether there are exactly ten. A field of any length is looked at in constant space.
class FirstField {
 public:
  void add(char32_t c) {
    if (length_ < modeStringLength) characters_[length_] = c;
    ++length_;
  }
  bool empty() const { return length_ == 0; }
  void clear() { length_ = 0; }

  // A mode string: ten characters, the nine after the first from "rwxstST-". Only its
  // type letter may then fail the archive: a directory or a regular file passes.
  bool isUnsafeEntry() const {
    if (length_ != modeStringLength) return false;  // not an entry line
    for (std::size_t i = 1; i < modeStringLength; ++i)
      if (!isPermissionCharacter(characters_[i])) return false;  // not an entry line
    return characters_[0] != U'd' && characters_[0] != U'-';
  }

 private:
  std::array<char32_t, modeStringLength> characters_{};
  std::size_t length_ = 0;
};

}  // namespace

void UpdateArchiveAttributePolicy::validate(std::string_view longListing) {
  if (!UTF8::isValid(longListing)) raise(UpdateInstallError::unsafeArchive);
  // One pass over the scalars. Each line's first field runs from its first character
  // that is not white space to the next white space (a line end is white space too);
  // the rest of the line is not looked at.
  enum class State { beforeField, inField, afterField } state = State::beforeField;
  FirstField field;
  auto endField = [&] {
    if (field.isUnsafeEntry()) raise(UpdateInstallError::unsafeArchive);
    field.clear();
  };
  std::size_t position = 0;
  while (position < longListing.size()) {
    const char32_t c = *UTF8::nextCodePoint(longListing, position);
    if (archive_listing::isNewline(c)) {
      if (state == State::inField) endField();
      state = State::beforeField;
    } else if (UTF8::isWhiteSpace(c)) {
      if (state == State::inField) {
        endField();
        state = State::afterField;
      }
    } else if (state != State::afterField) {
      state = State::inField;
      field.add(c);
    }
  }
  if (state == State::inField) endField();
}

}  // namespace lw
