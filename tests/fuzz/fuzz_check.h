// What the fuzz targets share: a check that stops the run with a message when a property the
// target expects does not hold (libFuzzer then saves the input as a crash), and the input as
// text.
//
//   FUZZ_CHECK(again->ip == cfg->ip, "Config ip changed by a round trip");
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                                 \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, what); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace veltrune::fuzz {

inline std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace veltrune::fuzz
