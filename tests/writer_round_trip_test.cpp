// The writer's text read back by an independent strict reader: the fuzz
// corpus replayed, plus values at the edges.
#include "support/writer_round_trip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/json_reader.h"

namespace {

// Writes the double straight into the `value` member, so no JsonValue constructor taking a double
// has a say in what is stored.
JsonValue number(double value) {
  JsonValue held;
  held.value = value;
  return held;
}

TEST(RoundTrip, FuzzCorpusSeeds) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FSJSON_FUZZ_CORPUS)) {
    std::string bytes = read_file(entry.path());
    JsonValue value =
        value_from_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // An empty string means the round trip held; otherwise the returned text shows in the failure,
    // next to the seed's path.
    EXPECT_EQ(check_round_trip(value), "") << entry.path();
    ++seeds;
  }
  // With an empty directory the loop checks nothing, so the count keeps the test from passing on
  // no seeds.
  EXPECT_GT(seeds, 0);
}

TEST(RoundTrip, EdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // The doubles include the smallest subnormal, 5e-324, and the largest finite value. The key
  // needs its explicit length 4: built from the literal alone, it would end at the leading NUL and
  // be empty.
  const std::vector<JsonValue> values = {
      JsonValue(),
      JsonArray{number(std::nan("")), number(inf), number(-inf), number(-0.0), number(5e-324),
                number(1.7976931348623157e308), number(0.1)},
      JsonArray{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      JsonObject{{std::string("\0\x1f\x7f\xff", 4), JsonObject{{"", JsonArray{}}}},
                 {"a", JsonArray{JsonObject{}, JsonArray{JsonArray{}}}}},
  };
  for (const JsonValue& value : values) EXPECT_EQ(check_round_trip(value), "");
}

TEST(JsonReader, RejectsWhatIsNotJson) {
  // Duplicate keys fit the JSON grammar but must be refused here too, as must a lone surrogate
  // escape.
  const std::vector<std::string> texts = {
      "",
      "[1,]",
      "{\"a\": 1,}",
      "[1 2]",
      "01",
      "1.",
      "-",
      ".5",
      "1e",
      "nul",
      "\"a",
      "\"\x01\"",
      "\"\\x\"",
      "[1]]",
      "{1: 2}",
      "{\"a\" 1}",
      "{\"a\": 1, \"a\": 2}",
      "\"\\ud800\"",
      "tru",
      "[1] x",
  };
  for (const std::string& text : texts) EXPECT_FALSE(read_json(text).has_value()) << text;
  // Guards against a reader that passes the loop above by refusing everything; only acceptance is
  // checked, not the parsed content.
  ASSERT_TRUE(read_json(" {\"a\": [1, -2.5e3, true, null, \"\\u00e9\\n\"]} ").has_value());
}

}  // namespace
