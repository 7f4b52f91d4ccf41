// libFuzzer target: arbitrary bytes become a JsonValue whose text, in both
// layouts, must read back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/writer_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string problem = check_round_trip(value_from_bytes(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
