#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/json_value.h"

// Builds a JsonValue from arbitrary bytes: any string bytes, nested arrays
// and objects, integers at the 32- and 64-bit limits, doubles of any bit
// pattern (NaN and infinities included).
JsonValue value_from_bytes(const std::uint8_t* data, std::size_t size);

// Renders the value in both layouts and checks the text: each reads back
// with the strict reader to the same value (non-finite numbers as null), the
// compact text holds no line feed, and re-indenting the compact text gives
// the indented text. Returns what went wrong, or an empty string.
std::string check_round_trip(const JsonValue& value);
