#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a child's name must be to become one directory entry: not empty, not
// "." or "..", no "/" and no NUL byte. Returns what was expected instead, or
// nothing when the name will do.
std::optional<std::string> name_problem(std::string_view name);

// Candidate names for an entry whose real name has not been read yet,
// numbered: a candidate no sibling uses is taken, and renamed once the name
// arrives.
std::string placeholder_name(unsigned number);

// A fresh random name, ".fsjson-restore-" and six letters or digits, for the
// staging directory the tree is built in beside its destination.
std::string temporary_name();
