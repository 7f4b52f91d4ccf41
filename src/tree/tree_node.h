#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One scanned file system object. Numeric metadata is zero when the status
// query failed (a dangling link, an object removed during the scan).
struct TreeNode {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::int32_t inode = 0;  // sequence number in scan order, 0 for the root
  std::string name;        // last component of the path it was scanned from
  std::int32_t parent = 0;
  std::uint32_t mode = 0;  // permission bits only
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::int64_t mtime = 0;  // whole seconds since the epoch
  std::int64_t ctime = 0;
  std::int64_t atime = 0;
  // The bytes of a regular file up to the end found when it was opened;
  // absent for other types and when those bytes could not all be read.
  std::optional<std::vector<std::uint8_t>> content;
  std::int64_t size = 0;
  std::vector<TreeNode> children;  // in listing order

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};
