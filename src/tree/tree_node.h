#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

// One scanned file system object: what the scan learnt of it, without its
// content, which is read when the document reaches it. Numeric metadata is
// zero when the object did not resolve (a dangling link, an object removed
// during the scan). Numbers and parents are not stored: the document is
// written in depth-first pre-order, the order they are assigned in.
struct Metadata {
  std::int64_t mtime = 0;  // whole seconds since the epoch
  std::int64_t ctime = 0;
  std::int64_t atime = 0;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only
  std::uint32_t owner = 0;
  std::uint32_t group = 0;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct TreeNode {
  std::string name;  // last component of the path it was reached by
  Metadata meta;
  // For a descended directory, the index of its entries in FileTree::listings.
  std::uint32_t listing = kNoListing;
  std::filesystem::file_type type = std::filesystem::file_type::none;

  static constexpr std::uint32_t kNoListing = std::numeric_limits<std::uint32_t>::max();

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// A scanned tree. Each directory's entries are one vector, in listing order;
// nesting goes through indices rather than owned children, so neither
// building nor destroying a deep tree recurses.
struct FileTree {
  std::string path;  // the path the scan started from, as given
  TreeNode root;
  // A deque, so a listing stays where it is while others are added.
  std::deque<std::vector<TreeNode>> listings;
  // The largest regular file seen, so one buffer can be sized for every
  // file's content before the first byte of the document is written.
  std::int64_t largest_file = 0;
  std::string largest_file_path;
};
