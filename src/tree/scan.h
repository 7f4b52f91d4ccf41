#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tree/tree_node.h"

// Scans the tree rooted at `path`, following symbolic links, and returns its
// root node. Nodes are numbered from 0 in depth-first pre-order. A directory
// that is the same directory (device and inode) as one of its ancestors is
// not descended: its node has no children and its path is added to
// `cycles`. Errors of the file system other than an object that does not
// resolve end the scan with std::filesystem::filesystem_error.
TreeNode parse_tree(const std::filesystem::path& path, std::vector<std::string>& cycles);
TreeNode parse_tree(const std::filesystem::path& path);
