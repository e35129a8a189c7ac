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

// The hex SHA-256 of each path, in the order of paths. Each file is opened without
// following a final link and must be a regular file on that descriptor (else
// std::system_error with EINVAL). Up to `threads` threads take the paths in order, each
// opening, checking and hashing the file it took, so opens run side by side too (one
// thread opening thousands of small files would set the pace alone). After a failure
// no further path is taken; the failure rethrown is that of the first path in order
// that failed, as a walk on one thread would report.
std::vector<std::string> sha256HexOfFiles(FileSystem& fileSystem,
                                          const std::vector<std::string>& paths,
                                          unsigned threads = defaultThreads());

}  // namespace lw::hashing
