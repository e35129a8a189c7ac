#pragma once
// Incremental SHA-256 (FIPS 180-4).

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lw {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t count);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest finish();

  // Lowercase hexadecimal, two digits per byte ("%02x").
  static std::string hex(const Digest& digest);
  static std::string hexOf(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace lw
