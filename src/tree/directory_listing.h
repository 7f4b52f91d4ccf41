#pragma once

#include <string>
#include <vector>

// The entry names of a directory in the order the system lists them, without
// "." and "..". The listing is read whole and closed before the entries are
// visited, so a deep tree holds no descriptor per level. Throws
// std::filesystem::filesystem_error when the directory cannot be listed.
std::vector<std::string> list_directory(const std::string& path);
