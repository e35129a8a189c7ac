#pragma once
// Reading a small file whole, and only a small regular file: records, receipts, keys,
// property lists, seals. The kind and size are judged on the open descriptor before a
// byte is read, so a FIFO or device never reaches read() and an oversized file costs
// nothing; readAll's own cap catches a file still growing after that.

#include <cstddef>
#include <string>

#include "platform/file_handles.h"
#include "platform/file_system.h"

namespace lw {

// Reads the rest of `file` if it is a regular file of at most maximumBytes. Throws
// std::system_error: EINVAL for any other kind, EFBIG when larger, and whatever
// fstat or read report.
std::string readSmallRegularFile(ReadableFile& file, std::size_t maximumBytes);

// Opens path without following a final link (ELOOP) and reads it as above.
std::string readSmallRegularFile(FileSystem& fileSystem, const std::string& path,
                                 std::size_t maximumBytes);

}  // namespace lw
