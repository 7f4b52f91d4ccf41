#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "content/digest_algorithm.h"
#include "content/file_digest.h"
#include "walk/descriptor_cache.h"
#include "walk/known_digest.h"
#include "walk/scan.h"
#include "walk/tree_cursor.h"
#include "walk/tree_node.h"

// The digests of a tree's regular files for its lines, taken ahead of the
// writer by workers: a job of the pool (pool/work_pool.h). Each worker
// digests through a fixed buffer of its own (content/file_digest.h), so
// that a file costs its bookkeeping, not its size. Files the scan digested
// (early_digest) are not taken again, nor are those whose digest the caller
// knows (walk/known_digest.h).

struct TreeDigests;
// Stops the workers and frees the pool.
struct StopTreeDigests {
  void operator()(TreeDigests* digests) const;
};
using TreeDigestPool = std::unique_ptr<TreeDigests, StopTreeDigests>;

// Starts `helpers` workers digesting the tree's regular files with
// `algorithm`, in pre-order, holding at most `budget` bytes of bookkeeping
// besides the readers' buffers. In a tree still being scanned (`window`
// not null), only as far as the scan has gone. The files `known` has a
// digest for are left out. With `from`, a cursor of the caller's over the
// same tree, they start at the file it stands on.
TreeDigestPool start_tree_digests(const FileTree& tree, ScanWindow* window, DescriptorCache& cache,
                                  const DescriptorDirectory& descriptors, std::size_t helpers,
                                  std::size_t budget, const DigestAlgorithm& algorithm,
                                  const KnownDigests* known = nullptr,
                                  const TreeCursor* from = nullptr);

// What the workers made of the next regular file the scan did not digest
// and the caller does not know.
struct ClaimedDigest {
  int reach_error = 0;  // its directory could not be reached for lack of descriptors or memory
  int error = 0;        // or the file could not be read for that lack
  // What digesting it gave, valid until it is released; null when it is
  // left for the writer.
  const FileDigest* digest = nullptr;
};

// The next file's digest, once taken: by a worker, or by the calling
// thread if none has taken it yet.
ClaimedDigest claim_digest(TreeDigests& digests);
// Gives the file claimed last back, and digests further.
void release_digest(TreeDigests& digests);
// Goes on as far as the scan has gone, before the caller gives back a
// directory it has left: the workers are then past it.
void catch_up_digests(TreeDigests& digests);
