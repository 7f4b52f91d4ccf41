#pragma once

#include <string>

// Candidate names for an entry whose real name has not been read yet,
// numbered: a candidate no sibling uses is taken, and renamed once the name
// arrives.
std::string placeholder_name(unsigned number);

// A fresh random name, ".fsjson-restore-" and six letters or digits, for the
// staging directory the tree is built in beside its destination.
std::string temporary_name();
