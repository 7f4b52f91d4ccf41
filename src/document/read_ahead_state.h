#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "content/file_content.h"
#include "document/read_ahead.h"
#include "document/read_ahead_reader.h"
#include "json/text_sink.h"
#include "pool/work_pool.h"
#include "walk/descriptor_cache.h"
#include "walk/tree_cursor.h"
#include "walk/tree_node.h"

// The read-ahead's state, shared by its parts only: the render job and its
// pool (document/read_ahead.cpp), a large file read in parts
// (document/parted_read.cpp) and its content rendered in runs
// (document/content_runs.cpp). Everything else reaches it through
// document/read_ahead.h.

// A large file's content goes in runs of this much text, each rendered by
// any thread, with a window of up to kMaxRuns of them rendered ahead of the
// writer, beside the budget. Runs this long keep the handing over of each,
// which takes the lock, well below the rendering itself, also in the
// indented layout, whose text is three times as long; longer ones made the
// output through a pipe slower.
inline constexpr std::size_t kRunText = std::size_t{512} << 10;
inline constexpr std::size_t kMaxRuns = 32;
// A large file is read in parts of this size.
inline constexpr std::size_t kPartBytes = std::size_t{256} << 10;

// One regular file to read and render, in document order.
struct RenderItem {
  const TreeNode* node = nullptr;
  const DirectoryRecord* directory = nullptr;  // holding it; null for the root
  std::uint64_t sequence = 0;  // its number in the document and its parent's, as the
  std::uint64_t parent = 0;    // writer will give them
  std::size_t depth = 0;       // in the tree, for the rendered node's indentation
  bool deferred = false;       // too large to render ahead: read by the writer when it is reached
  // Read by the scan: rendered from its bytes in the tree, with no
  // directory to reach; it holds no pin and is in no run of them.
  std::optional<std::span<const std::uint8_t>> early;
  AheadDirectory reached{};  // pinned by the writer's thread while the item is queued
  // What reading it gave; its bytes are not kept, only the text.
  FileContent content;
  TextSink text;  // the node's whole document, when `rendered`
  bool rendered = false;
};

struct RenderWorker {
  std::optional<ReaderTable> table{};  // when the thread has a descriptor table of its own
};

// The job: which files are read ahead and what each costs, reading and
// rendering one, and the text buffers kept for reuse.
struct RenderJob {
  using Item = RenderItem;
  using Worker = RenderWorker;

  const FileTree& tree;
  DescriptorCache& cache;
  const DescriptorDirectory& descriptors;
  std::string unit;    // the document's indentation unit
  std::size_t budget;  // the pool's
  // The writer thread's alone: the walk ahead, standing on the file
  // offered when `on_file`.
  TreeCursor cursor;
  bool on_file = false;
  bool cursor_done = false;
  bool deferred = false;  // the file offered is left to the writer
  // The spare buffer the file offered takes, if any.
  std::size_t fitting = 0;
  bool has_fitting = false;
  // Text buffers of items done with, for workers to render into again, so
  // that fresh memory is not taken for every file; kept counted by the
  // pool, no more than `spare_limit` bytes of them.
  std::vector<TextSink> spare_texts{};
  std::size_t spare_bytes = 0;
  std::size_t spare_limit = 0;
};

bool job_offer(RenderJob& job, PoolOffer& offer, std::size_t room);
void job_take(RenderJob& job, RenderItem& item, const RenderItem* run_before);
std::size_t job_make_room(RenderJob& job, std::size_t bytes);
void job_start_worker(RenderJob& job, RenderWorker& worker, bool pool_thread);
PoolWorkDone job_work(RenderJob& job, RenderItem& item, RenderWorker& worker);
std::size_t job_release(RenderJob& job, RenderItem& item, bool closes_run);

// One run of a large file's content elements, rendered by any thread into
// a buffer of the window's.
struct ByteRun {
  std::unique_ptr<char[]> text{};
  std::size_t size = 0;
  std::atomic<ItemState> state = ItemState::done;
};

// A large file's content elements after the first, rendered in runs by
// every thread while the writer writes them out in order: tasks of the
// pool, run i rendered into the window's buffer i % window_size once run
// i - window_size is written. The fields are set before the tasks open.
struct ByteRuns {
  std::span<const std::uint8_t> bytes{};
  std::string separator;
  std::size_t length = 0;   // bytes per run
  std::size_t count = 0;    // runs of this file
  std::size_t open = 0;     // runs before this one may be taken
  std::size_t written = 0;  // the writer's own: runs it has been given
  std::unique_ptr<ByteRun[]> window{};
  std::size_t window_size = 0;   // buffers, or 0 when runs are not rendered
  std::size_t window_bytes = 0;  // once allocated
};

// A large file the writer reads with every thread: parts of it, tasks of
// the pool, each read by any thread into its place. The fields are set
// before the tasks open.
struct ByteParts {
  const DescriptorDirectory* descriptors = nullptr;  // the process's table, from a worker's
  int fd = -1;                                       // in the process's table
  std::uint8_t* data = nullptr;
  std::uint64_t offset = 0;  // in the file, of data[0]
  std::size_t length = 0;
  std::size_t part = 0;  // bytes per part
  std::atomic<std::size_t> left = 0;
  std::atomic<int> error = 0;             // of the first read that failed
  std::atomic<bool> short_read = false;   // the file ended sooner
  std::atomic<std::size_t> ended_at = 0;  // then, the least end of a part read short
};

struct ReadAhead {
  RenderJob job;
  ByteRuns runs{};
  ByteParts parts{};
  // Last: started once the job is whole, and stopped before it goes.
  WorkPool<RenderJob> pool;

  ReadAhead(const FileTree& walked, DescriptorCache& directories,
            const DescriptorDirectory& descriptor_directory, std::string_view indent_unit,
            std::size_t helpers, std::size_t byte_budget);
};

// Between the read-ahead's parts: the tasks of a large file, run by a
// worker (with its state) or by the writer (null); `context` is the
// ByteParts or the ByteRuns.
void read_part_task(void* context, std::size_t index, void* worker);
void render_run_task(void* context, std::size_t index, void* worker);
