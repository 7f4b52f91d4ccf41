#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // The twelve bits of the mode below the type: the permission bits and
  // setuid, setgid and sticky. A document has the permission bits only
  // (kPermissionBits).
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The bits of a mode that fsjson's document holds.
inline constexpr std::uint32_t kPermissionBits = 0777;

struct TreeNode {
  std::string name;  // last component of the path it was reached by
  Metadata meta;
  // For a descended directory, its index in FileTree::directories.
  std::uint32_t listing = kNoListing;
  // For a small regular file the scan read, where its content starts in its
  // directory's `early` bytes (`meta.size` of them), or in a tree of early
  // digests its digest (kEarlyDigestBytes of them); its metadata is that
  // of the descriptor it was read through.
  std::uint32_t early = kNoListing;
  // Or why the scan's reading gave no content: the errno of an open or a
  // read that failed, or kChangedAsRead; 0 when it did not read the file.
  std::int32_t early_error = 0;
  static constexpr std::int32_t kChangedAsRead = -1;
  std::filesystem::file_type type = std::filesystem::file_type::none;

  static constexpr std::uint32_t kNoListing = std::numeric_limits<std::uint32_t>::max();

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// Which directory an open descriptor is: what a directory reached again by
// its names must still be to be taken for the one the scan listed.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

// What a scan that follows no links learns of each object besides its
// metadata: which object of the file system it is, so that hard links and
// objects reached twice can be told apart, and for a symbolic link where its
// target's bytes are kept. Held apart from TreeNode, so that a scan that
// follows links pays nothing for it.
struct PhysicalFacts {
  std::uint64_t device = 0;  // zero, as the metadata, for an object that did not resolve
  std::uint64_t inode = 0;
  std::uint64_t links = 0;          // the link count
  std::uint32_t target = 0;         // where a link's target starts in its directory's `targets`
  std::uint32_t target_length = 0;  // and its length; 0 for every other object
  // The nanoseconds of the metadata's modification and status-change times,
  // which tell a rewrite within the same second apart.
  std::uint32_t mtime_ns = 0;
  std::uint32_t ctime_ns = 0;
};

// A descended directory: its entries in listing order and where it hangs in
// the tree, so that it can be reached again from its ancestors one name at a
// time and named in messages without a path kept per directory.
struct DirectoryRecord {
  const DirectoryRecord* parent = nullptr;  // null for the root
  const TreeNode* node = nullptr;           // null for the root, whose name is the path
  std::size_t depth = 0;                    // 0 for the root
  std::size_t position = 0;                 // the node's index among its parent's entries
  DirectoryId id{};
  bool has_id = false;         // false only in trees made by hand: reached again unchecked
  bool early_digests = false;  // as its tree's: `early` holds digests
  std::vector<TreeNode> entries;
  std::vector<std::uint8_t> early;  // the content (or digests) of the entries the scan read
  // In a scan that follows no links, the facts of each entry (parallel to
  // `entries`) and the bytes of its links' targets; empty otherwise.
  std::vector<PhysicalFacts> physical;
  std::string targets;
  // In a scan beside its reader (walk/scan.h, start_window_scan), records
  // are used again once read: which use this is, and whether the scan has
  // examined every entry, so that the reader may go through them. Both
  // change under the scan's lock only.
  std::uint32_t generation = 0;
  bool complete = false;
};

// A scanned tree. Entries live in their directory's record, and records
// refer to each other by address: a deque keeps them in place as others are
// added, and neither building nor destroying a deep tree recurses.
struct FileTree {
  std::string path;  // the path the scan started from, as given
  TreeNode root;
  std::deque<DirectoryRecord> directories;
  std::size_t early_bytes = 0;  // held for the content the scan read
  // The scan digested the files it read rather than keeping their bytes:
  // `early` holds digests (early_digest), and no node has early_content.
  bool early_digests = false;
  bool physical = false;       // scanned without following links
  PhysicalFacts root_facts{};  // the root's, when `physical`
  std::string root_target;     // the root's target, when it is a link
};

// The content the scan read of a regular file in `directory`, if it did.
inline std::optional<std::span<const std::uint8_t>> early_content(const DirectoryRecord* directory,
                                                                  const TreeNode& node) {
  if (directory == nullptr || node.early == TreeNode::kNoListing || directory->early_digests) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(directory->early)
      .subspan(node.early, static_cast<std::size_t>(node.meta.size));
}

// A digest the scan took: the bytes its digest algorithm gave, which the
// tree holds without knowing what they mean.
inline constexpr std::size_t kEarlyDigestBytes = 32;

// The digest of a regular file in `directory` that a scan of early digests
// took, if it did.
inline std::optional<std::span<const std::uint8_t, kEarlyDigestBytes>> early_digest(
    const DirectoryRecord* directory, const TreeNode& node) {
  if (directory == nullptr || node.early == TreeNode::kNoListing || !directory->early_digests) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(directory->early)
      .subspan(node.early)
      .first<kEarlyDigestBytes>();
}

// The entries of a descended directory node; empty for every other node.
inline std::span<const TreeNode> entries_of(const FileTree& tree, const TreeNode& node) {
  if (node.listing == TreeNode::kNoListing) return {};
  return tree.directories[node.listing].entries;
}

// The facts of `node`, an entry of `directory` (null: `node` is the root),
// when the tree was scanned without following links; null otherwise.
inline const PhysicalFacts* physical_facts(const FileTree& tree, const DirectoryRecord* directory,
                                           const TreeNode& node) {
  if (!tree.physical) return nullptr;
  if (directory == nullptr) return &tree.root_facts;
  return &directory->physical[static_cast<std::size_t>(&node - directory->entries.data())];
}

// The target of a symbolic link `node` in a tree scanned without following
// links, as the bytes the link holds; empty for every other node.
inline std::string_view link_target(const FileTree& tree, const DirectoryRecord* directory,
                                    const TreeNode& node) {
  const PhysicalFacts* facts = physical_facts(tree, directory, node);
  if (facts == nullptr) return {};
  std::string_view bytes = directory == nullptr ? tree.root_target : directory->targets;
  return bytes.substr(facts->target, facts->target_length);
}
