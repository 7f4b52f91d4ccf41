#pragma once

#include <optional>
#include <string>

// A destination path taken apart: the directory it goes in and its last
// component, trailing slashes dropped ("out/" is "." and "out").
struct DestinationPath {
  std::string parent;
  std::string name;
};

// Nothing when the path ends in no name a new entry could have: "", "/",
// ".", "..", "dir/..".
std::optional<DestinationPath> split_destination(const std::string& path);
