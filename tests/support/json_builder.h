#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.h"

// Takes the same events as JsonWriter and builds a JsonValue from them, so a
// routine written against the event functions can produce text or a value.
struct JsonBuilder {
  std::vector<JsonValue> open;    // containers under construction, innermost last
  std::vector<std::string> keys;  // pending key of each open object awaiting its value
  JsonValue result;
};

void begin_array(JsonBuilder& builder);
void end_array(JsonBuilder& builder);
void begin_object(JsonBuilder& builder);
void end_object(JsonBuilder& builder);
void write_key(JsonBuilder& builder, std::string_view key);
void write_null(JsonBuilder& builder);
void write_integer(JsonBuilder& builder, std::int64_t value);
void write_string(JsonBuilder& builder, std::string_view text);
void write_bytes(JsonBuilder& builder, std::span<const std::uint8_t> bytes);
