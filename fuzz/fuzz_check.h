// Shared by the fuzz targets: the input as text, and a property check that stops the run with a
// message libFuzzer shows next to the crashing input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvo::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace tolvo::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::tolvo::fuzz::broken(#cond, __FILE__, __LINE__))
