#pragma once
// The libFuzzer side of a target: runs one property check and turns a broken property
// or an exception that should never escape into an abort, which libFuzzer records as a
// crash with the input that caused it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <typeinfo>

#include "fuzz/fuzz_properties.h"

namespace lw::fuzz {

template <typename Check>
int runCheck(const std::uint8_t* data, std::size_t size, Check check) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    (void)check(input);
  } catch (const PropertyViolation& violation) {
    std::fprintf(stderr, "property violated: %s\n", violation.what());
    std::abort();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "unexpected exception %s: %s\n", typeid(error).name(), error.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "unexpected exception of unknown type\n");
    std::abort();
  }
  return 0;
}

}  // namespace lw::fuzz

#define LW_FUZZ_TARGET(check)                                                         \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ::lw::fuzz::runCheck(data, size, check);                                   \
  }
