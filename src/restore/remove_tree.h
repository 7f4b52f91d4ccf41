#pragma once

#include <string>

// Removes the entry `name` of the directory `dirfd` and, for a directory,
// everything below it, going down by descriptors and never through a
// symbolic link (a link is removed, not followed). Directories whose modes
// keep their own entries from being listed or removed are opened up first.
// Returns 0, or the errno of the first failure; removal goes on past it.
int remove_tree(int dirfd, const std::string& name);
