#pragma once

#include <string>
#include <string_view>

// Single JSON values as text of their own, for messages and records.

// The quoted JSON form of a byte string.
std::string escape_string(std::string_view text);
// The JSON form of a number: "%.17g" in the C locale, null when not finite.
std::string number_to_string(double value);
