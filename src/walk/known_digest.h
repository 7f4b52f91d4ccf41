#pragma once

#include <cstdint>
#include <span>

#include "walk/tree_node.h"

// A regular file's digest that a caller knows without the file being read:
// what shows which state of which object a digest is of (FileStamp), and
// the caller's lookup of one (KnownDigests), which the scan and the lines
// above it ask before they open a file. What the caller knows digests from,
// and how it proves them, is its own.

// Which object a regular file is and the status it has: device and inode,
// size, and the modification and status-change times to the nanosecond.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::uint32_t mtime_ns = 0;
  std::uint32_t ctime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// True, with the digest's bytes in `digest`, when the caller can prove
// that a file of this stamp holds what they are the digest of. Asked by
// every thread of a scan at once.
struct KnownDigests {
  bool (*find)(const void* context, const FileStamp& stamp,
               std::span<std::uint8_t, kEarlyDigestBytes> digest) = nullptr;
  const void* context = nullptr;
};

// The stamp of a node scanned without following links, with its facts.
FileStamp file_stamp(const TreeNode& node, const PhysicalFacts& facts);

// The digest `known` has for the regular file `node` of `directory` (null:
// the root) as the scan found it; false when there is none, or no lookup,
// or the tree has no facts to stamp it with.
bool find_known_digest(const KnownDigests* known, const FileTree& tree,
                       const DirectoryRecord* directory, const TreeNode& node,
                       std::span<std::uint8_t, kEarlyDigestBytes> digest);
