#pragma once

#include <string>
#include <vector>

#include "tree/tree_node.h"

// Scans the tree rooted at `path`, following symbolic links, and returns it
// without content: names, types, metadata and listing order. Every call
// below the root is relative to a descriptor of the directory walked, and
// the walk keeps no descriptor or stack frame per level. A directory that is
// the same directory (device and inode) as one of its ancestors is not
// descended: its node has no entries and its path is added to `cycles`, in
// depth-first pre-order. An object that does not resolve, or that goes
// away while it is examined, is "not_found". Every other error of the file
// system ends the scan with std::filesystem::filesystem_error naming the
// path, the argument joined with the entry names.
FileTree parse_tree(const std::string& path, std::vector<std::string>& cycles);
FileTree parse_tree(const std::string& path);
