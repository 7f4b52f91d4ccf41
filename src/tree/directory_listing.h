#pragma once

#include <string>
#include <vector>

struct DirectoryEntry {
  std::string name;
  // The listing's d_type: DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN. A hint
  // only, since the entry may change after it was listed.
  unsigned char kind = 0;
};

// The entries of the open directory `fd`, in the order the system lists them,
// without "." and "..". The listing is read whole, so the descriptor need not
// stay open while the entries are visited. Throws
// std::filesystem::filesystem_error naming `path` when it cannot be read.
std::vector<DirectoryEntry> list_directory(int fd, const std::string& path);
