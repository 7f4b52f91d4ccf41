#pragma once

#include <string>
#include <vector>

struct DirectoryEntry {
  std::string name;
  // The listing's d_type: DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN. A hint
  // only, since the entry may change after it was listed.
  unsigned char kind = 0;
};

// The buffer a listing is read through: on the heap, since threads run on
// small stacks.
struct ListingBuffer {
  std::vector<char> bytes = std::vector<char>(32768);
};

// Appends the entries of the open directory `fd` to `entries`, in the order
// the system lists them, without "." and "..". The listing is read whole, so
// the descriptor need not stay open while the entries are visited. A
// directory removed while it is read has no further entries: the ones read
// before stay. Returns 0, or the errno of a failed read.
int list_directory(int fd, ListingBuffer& buffer, std::vector<DirectoryEntry>& entries);
