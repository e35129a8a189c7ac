#include "platform/file_handles.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace lw {

std::string ReadableFile::readAll(std::size_t maximumBytes) {
  std::string content;
  std::vector<std::byte> buffer(1 << 16);
  // Reading one byte past the limit tells "exactly at the limit" from "over it"
  // without trusting a size from fstat that the file could outgrow.
  while (true) {
    std::size_t left = maximumBytes - content.size();
    std::size_t room = left < buffer.size() ? left + 1 : buffer.size();
    std::size_t got = read(std::span(buffer).first(room));
    if (got == 0) return content;
    if (got > maximumBytes - content.size())
      throw std::system_error(EFBIG, std::generic_category());
    content.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
}

}  // namespace lw
