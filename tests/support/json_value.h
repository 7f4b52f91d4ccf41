#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

// A JSON value held in memory. Strings and keys are byte strings: no encoding
// is assumed. Objects keep their members sorted by unsigned byte-wise key
// comparison (std::string's ordering), which fixes the order they are written in.
struct JsonValue;

using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
  // Integers are 64-bit so that sizes, times and ids keep their true values.
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonArray, JsonObject>
      value;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(std::int32_t number) : value(std::int64_t{number}) {}
  JsonValue(std::int64_t number) : value(number) {}
  JsonValue(std::string text) : value(std::move(text)) {}
  JsonValue(const char* text) : value(std::string(text)) {}
  JsonValue(JsonArray array) : value(std::move(array)) {}
  JsonValue(JsonObject object) : value(std::move(object)) {}

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};
