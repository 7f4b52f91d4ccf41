#include "tree_lines/tree_digests.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <span>

#include "document/read_ahead_reader.h"
#include "pool/work_pool.h"
#include "system/descriptor_table.h"
#include "system/invariant.h"
#include "walk/tree_cursor.h"

// The scan's digests are the algorithm's bytes, which the tree holds as is.
static_assert(kEarlyDigestBytes == kDigestBytes);

namespace {

// Enough files ahead to keep every thread busy on small files.
constexpr std::size_t kMaxItems = 4096;

struct DigestItem {
  const TreeNode* node = nullptr;
  const DirectoryRecord* directory = nullptr;  // holding it; null for the root
  // Read by the scan but not digested: digested from its bytes in the tree.
  std::optional<std::span<const std::uint8_t>> early;
  AheadDirectory reached{};
  FileDigest digest{};
  bool digested = false;
};

struct DigestWorker {
  std::optional<ReaderTable> table{};
  std::optional<DigestReader> reader{};
};

}  // namespace

// The job: each regular file the scan did not digest, at a cost of its
// slot, digested through the worker's reader.
struct TreeDigestJob {
  using Item = DigestItem;
  using Worker = DigestWorker;

  const FileTree& tree;
  DescriptorCache& cache;
  const DescriptorDirectory& descriptors;
  const DigestAlgorithm& algorithm;
  const KnownDigests* known;
  TreeCursor cursor;
  bool on_file = false;
  bool cursor_done = false;
};

namespace {

// Whether the digests ahead take the file: not when the scan digested it,
// nor when a known digest serves, which the writer finds the same way and
// so claims nothing.
bool digests_ahead(const TreeDigestJob& job, const TreeCursor& at) {
  if (early_digest(at.directory, *at.node)) return false;
  DigestValue known{};
  return !find_known_digest(job.known, job.tree, at.directory, *at.node, known);
}

void digest_item(const TreeDigestJob& job, DigestItem& item, DigestWorker& worker) {
  // Made at the first file: with known digests a worker may have none to read.
  if (!worker.reader) worker.reader.emplace(make_digest_reader(job.algorithm));
  DigestReader& reader = *worker.reader;
  item.digested = true;
  if (item.early) {
    item.digest.regular = true;
    item.digest.value = digest_bytes(reader, *item.early);
    return;
  }
  ReaderTable* table = worker.table ? &*worker.table : nullptr;
  int dir_fd = -1;
  if (!reach_for_reading(job.descriptors, item.directory, item.reached, table, dir_fd,
                         item.digest.error)) {
    return;
  }
  const char* name = item.directory == nullptr ? job.tree.path.c_str() : item.node->name.c_str();
  const DescriptorDirectory& descriptors = table != nullptr ? table->descriptors : job.descriptors;
  // In a tree scanned without following links, a file swapped for a link
  // is not followed either.
  item.digest = digest_regular_file(dir_fd, name, reader, descriptors, !job.tree.physical);
}

}  // namespace

bool job_offer(TreeDigestJob& job, PoolOffer& offer, std::size_t /*room*/) {
  if (!job.on_file) {
    if (!next_regular_file(job.cursor, job.cursor_done, offer.later,
                           [&job](const TreeCursor& at) { return digests_ahead(job, at); })) {
      return false;
    }
    job.on_file = true;
  }
  const TreeNode& node = *job.cursor.node;
  bool early = early_content(job.cursor.directory, node).has_value();
  // A file the scan could not read is left for the writer to report.
  offer.left = node.early_error != 0;
  offer.cost = offer.left ? 0 : sizeof(PoolSlot<DigestItem>);
  const void* directory = job.cursor.directory;
  if (directory == nullptr) directory = &job.tree;
  offer.run = early ? nullptr : directory;
  return true;
}

void job_take(TreeDigestJob& job, DigestItem& item, const DigestItem* run_before) {
  const TreeCursor& at = job.cursor;
  item.node = at.node;
  item.directory = at.directory;
  item.early = early_content(at.directory, *at.node);
  if (item.early) {
    item.reached.fd = -1;
  } else {
    item.reached =
        run_before != nullptr ? run_before->reached : pin_directory(job.cache, at.directory);
  }
  job.on_file = false;
}

std::size_t job_make_room(TreeDigestJob& /*job*/, std::size_t /*bytes*/) { return 0; }

void job_start_worker(TreeDigestJob& job, DigestWorker& worker, bool pool_thread) {
  if (pool_thread && own_descriptor_table(job.descriptors.fd)) worker.table.emplace();
}

PoolWorkDone job_work(TreeDigestJob& job, DigestItem& item, DigestWorker& worker) {
  try {
    digest_item(job, item, worker);
  } catch (...) {
    // Memory ran out on this thread: the writer reports it at this file.
    item.digest = {};
    item.digest.error = ENOMEM;
  }
  return {sizeof(PoolSlot<DigestItem>), item.digest.error != 0};
}

std::size_t job_release(TreeDigestJob& job, DigestItem& item, bool closes_run) {
  if (closes_run && item.reached.pinned) cache_unpin(job.cache, item.directory);
  return 0;
}

struct TreeDigests {
  TreeDigestJob job;
  // Last: started once the job is whole, and stopped before it goes.
  WorkPool<TreeDigestJob> pool;

  TreeDigests(const FileTree& tree, DescriptorCache& cache, const DescriptorDirectory& descriptors,
              const DigestAlgorithm& algorithm, const KnownDigests* known, TreeCursor cursor,
              PoolLimits limits)
      : job{tree, cache, descriptors, algorithm, known, std::move(cursor)}, pool(job, limits) {}
};

namespace {

// The job's cursor: one that never waits for the scan and keeps no
// numbers, from the start or from the file the caller's stands on, which
// its next step reaches again.
TreeCursor job_cursor(const FileTree& tree, ScanWindow* window, const TreeCursor* from) {
  if (from == nullptr) return make_cursor(tree, window, false, false);
  FSJSON_ASSERT(from->tree == &tree && from->window == window && !from->descend);
  TreeCursor cursor = *from;
  cursor.wait = false;
  cursor.numbered = false;
  cursor.levels.clear();
  if (cursor.directory == nullptr) {
    cursor.started = false;
  } else {
    FSJSON_ASSERT(cursor.inner == cursor.directory && cursor.next > 0);
    --cursor.next;
    --cursor.next_sequence;
  }
  return cursor;
}

}  // namespace

void StopTreeDigests::operator()(TreeDigests* digests) const { delete digests; }

TreeDigestPool start_tree_digests(const FileTree& tree, ScanWindow* window, DescriptorCache& cache,
                                  const DescriptorDirectory& descriptors, std::size_t helpers,
                                  std::size_t budget, const DigestAlgorithm& algorithm,
                                  const KnownDigests* known, const TreeCursor* from) {
  // Every reader's buffers, the writer's among them, held for the run.
  std::size_t readers = (std::max<std::size_t>(helpers, 1) + 1) * kDigestReaderBytes;
  PoolLimits limits{
      .budget = readers + std::max(budget, kMaxItems * sizeof(PoolSlot<DigestItem>)),
      .fixed = readers,
      .max_items = kMaxItems,
      // Half the cache for the queue's directories, so the writer's own
      // reads find room.
      .max_runs = std::max<std::size_t>(cache.capacity / 2, 1),
      .workers = helpers,
  };
  return TreeDigestPool(new TreeDigests(tree, cache, descriptors, algorithm, known,
                                        job_cursor(tree, window, from), limits));
}

ClaimedDigest claim_digest(TreeDigests& digests) {
  const DigestItem& item = pool_claim(digests.pool);
  ClaimedDigest claimed;
  claimed.reach_error = item.reached.reach_error;
  claimed.error = item.digest.error;
  if (item.digested) claimed.digest = &item.digest;
  return claimed;
}

void release_digest(TreeDigests& digests) { pool_release(digests.pool, 1); }

void catch_up_digests(TreeDigests& digests) { pool_refill(digests.pool); }
