#pragma once

#include <string>

#include "restore/dir_entries.h"

// The private (0700) directory a tree is built in, beside its destination:
// nobody else can reach into it, so nothing can be swapped for what is built
// there between the last check and the rename out of it into place. A run
// killed outright leaves it behind, named for what it is.
struct StagingDirectory {
  CreatedEntry entry;  // open on it when entry.error == 0
  std::string name;    // ".fsjson-restore-XXXXXX" in the destination's parent
};

// Makes a staging directory under a fresh name in `parent_fd`.
StagingDirectory make_staging_directory(int parent_fd);

// Removes the (by now empty) staging directory, if the entry of its name is
// still the one made.
void remove_staging_directory(int parent_fd, const StagingDirectory& staging);
