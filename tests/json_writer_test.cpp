#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/byte_texts.h"
#include "support/json_value.h"
#include "support/serialize.h"

namespace {

using namespace std::string_literals;

// Sets the variant member directly, so that 493 is held as a double and takes the floating-point
// formatting, not that of integers.
JsonValue number(double value) {
  JsonValue held;
  held.value = value;
  return held;
}

JsonValue boolean(bool value) {
  JsonValue held;
  held.value = value;
  return held;
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(EscapeString, WritesEachByteClass) {
  // The input with a zero byte needs the s suffix: as a plain literal it would end at that byte
  // and hold just "a". Bytes from 0x7f up are expected unchanged, whether or not they form valid
  // UTF-8.
  const std::vector<EscapeCase> cases = {
      {"", R"("")"},
      {"plain text/with slash", R"("plain text/with slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\x80\xfe\xff", "\"\x80\xfe\xff\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(escape_string(input), expected) << "input of " << input.size() << " bytes";
  }
}

TEST(EscapeString, EveryByteValue) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    std::string input(1, static_cast<char>(byte));
    std::string expected;
    switch (byte) {
      case 0x08:
        expected = "\\b";
        break;
      case 0x09:
        expected = "\\t";
        break;
      case 0x0A:
        expected = "\\n";
        break;
      case 0x0C:
        expected = "\\f";
        break;
      case 0x0D:
        expected = "\\r";
        break;
      case 0x22:
        expected = "\\\"";
        break;
      case 0x5C:
        expected = "\\\\";
        break;
      default:
        if (byte < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", byte);
          expected = hex;
        } else {
          expected = input;
        }
    }
    EXPECT_EQ(escape_string(input), "\"" + expected + "\"") << "byte " << byte;
  }
}

TEST(NumberToString, FormatsLikePercent17g) {
  const double inf = std::numeric_limits<double>::infinity();
  // With 17 significant digits, %g writes plain digits for decimal exponents from -4 to 16. So
  // 1e16 and 0.0001 are written out, while 1e17 and 1e-05 take an exponent. JSON has no text for
  // NaN or the infinities, which become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {493, "493"},
      {-1, "-1"},
      {2147483647, "2147483647"},
      {-2147483648.0, "-2147483648"},
      {1.5, "1.5"},
      {0.1, "0.10000000000000001"},
      {3.14, "3.1400000000000001"},
      {1e20, "1e+20"},
      {1e-05, "1.0000000000000001e-05"},
      {1e100, "1e+100"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {0.0001, "0.0001"},
      {-0.0, "-0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(number_to_string(value), expected);
    EXPECT_EQ(serialize(number(value), "", ""), expected);
  }
}

TEST(Serialize, IntegersAreExactDecimalDigits) {
  // The two 64-bit limits would lose digits on the way through a double, which holds 53 bits: the
  // largest value would come out as 9223372036854775808. They pass only if integers keep a path of
  // their own.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {-2147483648LL, "-2147483648"},
      {4294967295LL, "4294967295"},
      {5368709120LL, "5368709120"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(serialize(JsonValue(value), "  ", ""), expected);
  }
}

// One value with its text in both layouts; the indented one is for a unit of two spaces, starting
// at no indentation.
struct LayoutCase {
  const char* what;
  JsonValue value;
  std::string compact;
  std::string indented;
};

TEST(Serialize, BothLayouts) {
  JsonObject example{{"a", 1}, {"b", JsonArray{1, 2}}, {"c", JsonObject{}}};
  JsonObject nested{{"children", JsonArray{}},
                    {"list", JsonArray{JsonObject{{"k", "v"}}, JsonArray{}, JsonArray{nullptr}}}};
  // Compact text keeps the space after a colon but has none after a comma. Empty arrays and
  // objects stay on one line even when indented, and the members given as b, a come out as a, b.
  const std::vector<LayoutCase> cases = {
      {"scalars", JsonArray{nullptr, boolean(true), boolean(false), number(0.5), "s", -3},
       R"([null,true,false,0.5,"s",-3])",
       "[\n  null,\n  true,\n  false,\n  0.5,\n  \"s\",\n  -3\n]"},
      {"empty array", JsonArray{}, "[]", "[]"},
      {"empty object", JsonObject{}, "{}", "{}"},
      {"three integers", JsonArray{1, 2, 3}, "[1,2,3]", "[\n  1,\n  2,\n  3\n]"},
      {"two members", JsonObject{{"b", 2}, {"a", 1}}, R"({"a": 1,"b": 2})",
       "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"example", example, R"({"a": 1,"b": [1,2],"c": {}})",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}"},
      {"nested", nested, R"({"children": [],"list": [{"k": "v"},[],[null]]})",
       "{\n  \"children\": [],\n  \"list\": [\n    {\n      \"k\": \"v\"\n    },\n    [],\n"
       "    [\n      null\n    ]\n  ]\n}"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(serialize(test.value, "", ""), test.compact) << test.what;
    EXPECT_EQ(serialize(test.value, "  ", ""), test.indented) << test.what;
  }
}

TEST(Serialize, StartsAtTheCurrentIndentation) {
  JsonValue value = JsonObject{{"a", JsonArray{1}}};
  // The third argument is the indentation of the line the value starts on. With four spaces there
  // and a unit of two, the member stands at six, the element at eight and the closing brace at
  // four. The opening brace gets none, as it continues a line already begun.
  EXPECT_EQ(serialize(value, "  ", "    "), "{\n      \"a\": [\n        1\n      ]\n    }");
  EXPECT_EQ(serialize(value, "\t", ""), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
  EXPECT_EQ(serialize_object(std::get<JsonObject>(value.value), "  ", ""),
            serialize(value, "  ", ""));
  JsonArray array{1, "x"};
  EXPECT_EQ(serialize_array(array, "  ", " "), serialize(JsonValue(array), "  ", " "));
}

TEST(Serialize, ObjectKeysInUnsignedByteOrderAndReplaced) {
  JsonObject object;
  object["z"] = 1;
  // As a signed char, 0xff would be negative and sort before "A"; compared unsigned it comes last.
  // The second assignment to "a" must replace the 4, not add a member.
  object["\xff"] = 2;
  object["ab"] = 3;
  object["a"] = 4;
  object["A"] = 5;
  object["a"] = 6;
  EXPECT_EQ(serialize(object, "", ""), "{\"A\": 5,\"a\": 6,\"ab\": 3,\"z\": 1,\"\xff\": 2}");
}

// The byte-array fast path must give the same text as an array of integers,
// for every byte value, across chunk boundaries and at indentations beyond
// its fixed-size separator copy.
TEST(WriteBytes, MatchesAnArrayOfIntegers) {
  std::vector<std::uint8_t> bytes;
  // 700 rounds of 256 make 179200 bytes. As 7 is odd, byte * 7 takes each value once a round, and
  // adding the round moves the values along, so that a given place in the round holds another
  // value each time.
  for (int round = 0; round < 700; ++round) {
    for (int byte = 0; byte < 256; ++byte) {
      bytes.push_back(static_cast<std::uint8_t>((byte * 7 + round) % 256));
    }
  }
  JsonArray integers;
  for (std::uint8_t byte : bytes) integers.emplace_back(std::int64_t{byte});
  for (const std::string& current : {""s, "  "s, std::string(40, ' ')}) {
    for (const std::string& unit : {""s, "  "s}) {
      TextSink sink;
      JsonWriter writer = make_json_writer(sink, unit, current);
      write_bytes(writer, bytes);
      EXPECT_EQ(std::string(sink_view(sink)), serialize(integers, unit, current))
          << "unit '" << unit << "', indent " << current.size();
    }
  }
  TextSink sink;
  JsonWriter writer = make_json_writer(sink, "  ");
  // An empty run has no line breaks inside the brackets, even with an indentation unit.
  write_bytes(writer, {});
  EXPECT_EQ(std::string(sink_view(sink)), "[]");
}

// Each wide renderer against the portable one, compact and with separators
// of every length it takes: every length up to a few blocks at
// every alignment of the values, and a long random run; none writes beyond
// the room a byte run's text is given.
TEST(ByteTexts, TheWideRenderersMatchThePortableOne) {
  std::vector<std::uint8_t> bytes(1 << 16);
  // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
  std::mt19937 random(7);
  for (std::size_t at = 0; at < 512; ++at) bytes[at] = static_cast<std::uint8_t>(at * 37 % 256);
  for (std::size_t at = 512; at < bytes.size(); ++at) {
    bytes[at] = static_cast<std::uint8_t>(random());
  }
  std::vector<std::span<const std::uint8_t>> inputs;
  // The short inputs end at index 162 at the latest (start 63, length 100), inside the patterned
  // first 512 bytes. The random part is reached by the whole-vector input added below.
  for (std::size_t start = 0; start < 64; ++start) {
    for (std::size_t length = 0; length <= 100; ++length)
      inputs.emplace_back(&bytes[start], length);
  }
  inputs.emplace_back(bytes);
  std::vector<std::string> separators{","};
  for (std::size_t size = kWideSeparatorMin; size <= kWideSeparatorMax; ++size) {
    // The size counts the comma and the line break, so a separator of 10 has 8 spaces.
    separators.push_back(",\n" + std::string(size - 2, ' '));
  }
  bool any = false;
  for (ByteTextRenderer renderer : {ByteTextRenderer::avx2, ByteTextRenderer::avx512}) {
    if (!renderer_supported(renderer)) continue;
    any = true;
    bool wide = renderer == ByteTextRenderer::avx512;
    for (const std::string& separator : separators) {
      for (std::span<const std::uint8_t> input : inputs) {
        std::size_t room = byte_run_text_bound(input.size(), separator.size());
        std::string expected(room, '\0');
        // The 64 marks past the room are a guard: a block store that runs over the bound changes
        // them, even when the text itself is right.
        std::string text(room + 64, '#');
        char* expected_end = nullptr;
        char* end = nullptr;
        if (separator.size() == 1) {
          expected_end = put_compact_bytes_portable(expected.data(), input);
          end = wide ? put_compact_bytes_avx512(text.data(), input)
                     : put_compact_bytes_avx2(text.data(), input);
        } else {
          expected_end = put_indented_bytes_portable(expected.data(), input, separator);
          end = wide ? put_indented_bytes_avx512(text.data(), input, separator)
                     : put_indented_bytes_avx2(text.data(), input, separator);
        }
        expected.resize(static_cast<std::size_t>(expected_end - expected.data()));
        // Both checks are assertions, so the first mismatch ends the test; there are 6465 inputs
        // for each separator, and each could otherwise print its own failure.
        ASSERT_EQ(std::string(text.data(), end), expected)
            << (wide ? "AVX-512" : "AVX2") << ", separator of " << separator.size()
            << ", bytes from " << input.data() - bytes.data() << ", " << input.size() << " of them";
        ASSERT_EQ(text.substr(room), std::string(64, '#'))
            << (wide ? "AVX-512" : "AVX2") << ", separator of " << separator.size() << ", "
            << input.size() << " bytes";
      }
    }
  }
  // Reported as skipped, since a pass would suggest that a wide renderer had been compared.
  if (!any) GTEST_SKIP() << "neither AVX2 nor AVX-512 on this CPU";
}

}  // namespace
