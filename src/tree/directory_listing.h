#pragma once

#include <string>
#include <vector>

struct DirectoryEntry {
  std::string name;
  // The listing's word on the type: true only for an entry it reports as a
  // regular file (not a link to one). A hint, since the entry may change.
  bool regular_hint = false;
};

// The entries of a directory in the order the system lists them, without
// "." and "..". The listing is read whole and closed before the entries are
// visited, so a deep tree holds no descriptor per level. Throws
// std::filesystem::filesystem_error when the directory cannot be listed.
std::vector<DirectoryEntry> list_directory(const std::string& path);
