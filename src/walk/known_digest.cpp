/*
 * Asks the caller's lookup for a regular file's digest, keyed by a stamp joined from the node's
 * metadata and its physical facts.
 */
#include "walk/known_digest.h"

#include <filesystem>

FileStamp file_stamp(const TreeNode& node, const PhysicalFacts& facts) {
  // Seconds come from the node and nanoseconds from the facts, so both must be of one status, or
  // the stamp matches no real state.
  return {.device = facts.device,
          .inode = facts.inode,
          .size = node.meta.size,
          .mtime = node.meta.mtime,
          .ctime = node.meta.ctime,
          .mtime_ns = facts.mtime_ns,
          .ctime_ns = facts.ctime_ns};
}

bool find_known_digest(const KnownDigests* known, const FileTree& tree,
                       const DirectoryRecord* directory, const TreeNode& node,
                       std::span<std::uint8_t, kEarlyDigestBytes> digest) {
  if (known == nullptr || known->find == nullptr ||
      node.type != std::filesystem::file_type::regular) {
    return false;
  }
  const PhysicalFacts* facts = physical_facts(tree, directory, node);
  if (facts == nullptr) return false;
  return known->find(known->context, file_stamp(node, *facts), digest);
}
