#pragma once

#include <optional>
#include <string_view>

#include "support/json_value.h"

// A strict JSON reader, written separately from the writer so that it can
// check the writer's text: whitespace only between tokens, no trailing
// commas, no duplicate keys, no raw control bytes in strings, numbers in
// JSON's grammar, nothing after the value. Strings are byte strings: bytes
// from 0x80 up are taken as they are. A number without fraction or exponent
// that fits is an integer, any other number a double. Nothing when the text
// is not JSON.
std::optional<JsonValue> read_json(std::string_view text);
