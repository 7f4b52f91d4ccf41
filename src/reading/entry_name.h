#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a child's name must be to become one directory entry: not empty, not
// "." or "..", no "/" and no NUL byte. Returns what was expected instead, or
// nothing when the name will do.
std::optional<std::string> name_problem(std::string_view name);
