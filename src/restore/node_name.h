#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a child's name must be to become one directory entry: not empty, not
// "." or "..", no "/" and no NUL byte. Returns what was expected instead, or
// nothing when the name will do.
std::optional<std::string> name_problem(std::string_view name);

// Candidate names for an entry whose real name has not been read yet: the
// first candidate that no sibling uses is taken, and renamed once the name
// arrives.
std::string placeholder_name(unsigned attempt);

// A fresh random name for the whole tree while it is built beside its
// destination.
std::string temporary_name();
