#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tree/tree_node.h"

// Scans the tree rooted at `path`, following symbolic links, and returns it
// without content: names, types, metadata and listing order. Every call
// below the root is relative to a descriptor of the directory walked, and
// the walk keeps no descriptor or stack frame per level.
//
// With `threads` above 1, subtrees are walked by that many threads at once;
// the result is the same as one thread's. A directory that is the same
// directory (device and inode) as one of its ancestors is not descended: its
// node has no entries and its path is added to `cycles`, in depth-first
// pre-order. An object that does not resolve, or that goes away while it is
// examined, is "not_found". Every other error of the file system ends the
// scan with std::filesystem::filesystem_error naming the path (the argument
// joined with the entry names): of several, the first in pre-order, with
// `cycles` holding the warnings before it.
FileTree parse_tree(const std::string& path, std::vector<std::string>& cycles,
                    std::size_t threads = 1);
FileTree parse_tree(const std::string& path);
