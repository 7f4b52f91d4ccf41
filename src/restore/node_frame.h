#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "restore/dir_entries.h"
#include "system/unique_fd.h"

// What is made on disk for one node being read: one per level from the root
// down to where the reader is. A node's name and type come after its
// children and content, so what it makes gets a placeholder name first and
// is renamed, and gets its mode and times, when the node ends.
struct NodeFrame {
  // The entry made for the node so far, if any: a directory its children go
  // in, or the file its content goes to, under `entry_name` in its parent. A
  // file whose content fits in one buffer is only made when its name is known.
  std::optional<EntryKind> entry;
  std::string entry_name;
  UniqueFd fd;  // closed while the node is far above the deepest one; reopened through ".."
  dev_t device = 0;
  ino_t entry_inode = 0;
  // The placeholder numbers below this are used or taken by a child's name;
  // the search for a free one only moves forward.
  unsigned next_placeholder = 0;
};
