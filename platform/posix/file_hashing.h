#pragma once
// SHA-256 of many files at once, for sealing and checking bundles. Internal to platform/.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace lw::hashing {

// Reads the open file to its end in 64 KiB steps (a size that stays in the CPU's cache
// while OpenSSL hashes it with the SHA extensions) and returns its lower-case hex
// SHA-256. The read errors of the file propagate.
std::string sha256Hex(ReadableFile& file);

// One worker per core, at most eight: hashing one bundle is memory-bound before it
// uses more.
unsigned defaultThreads();

// The hex SHA-256 of each path, in the order of paths. Every file is opened on the
// calling thread, in that order, without following a final link, and must be a regular
// file on that descriptor (else std::system_error with EINVAL); reading and hashing run
// on up to `threads` worker threads, so ReadableFile::read may be called on another
// thread than the open. The first failure stops the work and is rethrown.
std::vector<std::string> sha256HexOfFiles(FileSystem& fileSystem,
                                          const std::vector<std::string>& paths,
                                          unsigned threads = defaultThreads());

}  // namespace lw::hashing
