#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "content/file_content.h"
#include "content/file_digest.h"
#include "document/read_ahead.h"
#include "json/text_sink.h"
#include "system/threads.h"
#include "walk/descriptor_cache.h"
#include "walk/tree_cursor.h"
#include "walk/tree_node.h"

// The read-ahead pool's state, shared by its parts only: the slots and
// their budget with the workers (document/read_ahead.cpp), a large file read
// in parts (document/parted_read.cpp) and its content rendered in runs
// (document/content_runs.cpp). Everything else reaches the pool through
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

enum class SlotState : unsigned char { queued, taken, done };

// One regular file to read, in document order.
struct ReadSlot {
  const TreeNode* node = nullptr;
  const DirectoryRecord* directory = nullptr;  // holding it; null for the root
  std::uint64_t queued = 0;                    // its place among the slots of the run
  std::uint64_t sequence = 0;  // its number in the document and its parent's, as the
  std::uint64_t parent = 0;    // writer will give them
  std::size_t depth = 0;       // in the tree, for the rendered node's indentation
  std::size_t held = 0;        // bytes counted against the budget
  bool deferred = false;       // too large to render ahead: read by the writer when it is reached
  // Read by the scan: rendered from its bytes in the tree, with no
  // directory to reach; it holds no pin and is in no run of them.
  std::optional<std::span<const std::uint8_t>> early;
  // The directory's descriptor in the process's table, pinned in the cache
  // by the writer's thread while the slot is queued; AT_FDCWD for the root.
  int dir_fd = -1;
  bool pinned = false;
  std::atomic<SlotState> state = SlotState::queued;
  // What reading it gave; its bytes are not kept, only the text.
  FileContent content;
  bool gone = false;    // its directory could not be reached again: the file is gone
  int reach_error = 0;  // or could not be for lack of descriptors or memory
  TextSink text;        // the node's whole document, when `rendered`
  bool rendered = false;
  // In digest mode, once read; apart, so that a document's slots stay small.
  std::unique_ptr<FileDigest> digest;
  bool digested = false;
};

// One run of a large file's content elements, rendered by any thread into
// a buffer of the window's.
struct ByteRun {
  std::unique_ptr<char[]> text{};
  std::size_t size = 0;
  std::atomic<SlotState> state = SlotState::done;
};

// A large file's content elements after the first, rendered in runs by
// every thread while the writer writes them out in order. Run i is rendered
// into the window's buffer i % window_size, once run i - window_size is
// written; the fields are set under the mutex before any run is opened.
struct ByteRuns {
  std::span<const std::uint8_t> bytes{};
  std::string separator;
  std::size_t length = 0;   // bytes per run
  std::size_t count = 0;    // runs of this file
  std::size_t next = 0;     // the first run not taken, under the mutex
  std::size_t open = 0;     // runs before this one may be taken, under the mutex
  std::size_t written = 0;  // the writer's own: runs it has been given
  std::unique_ptr<ByteRun[]> window{};
  std::size_t window_size = 0;  // buffers, or 0 when runs are not rendered
};

// A large file the writer reads with every thread: parts of it, each read
// by any thread into its place. The fields are set under the mutex before
// any part is opened.
struct ByteParts {
  int fd = -1;  // in the process's table
  std::uint8_t* data = nullptr;
  std::uint64_t offset = 0;  // in the file, of data[0]
  std::size_t length = 0;
  std::size_t part = 0;   // bytes per part
  std::size_t count = 0;  // parts, once opened; 0 when none are
  std::size_t next = 0;   // the first part not taken, under the mutex
  std::atomic<std::size_t> left = 0;
  std::atomic<int> error = 0;             // of the first read that failed
  std::atomic<bool> short_read = false;   // the file ended sooner
  std::atomic<std::size_t> ended_at = 0;  // then, the least end of a part read short
};

struct ReadAhead {
  const FileTree& tree;
  DescriptorCache& cache;
  const DescriptorDirectory& descriptors;
  std::string unit;  // the document's indentation unit
  // Workers digest files with it instead of rendering nodes; null for a document.
  const DigestAlgorithm* algorithm;
  std::size_t budget;
  std::size_t workers = 0;
  std::mutex mutex{};
  std::condition_variable work{};
  // The front ones are handed to the writer (`claimed`) and not yet given
  // back; the one after them is the next file the writer needs.
  std::deque<ReadSlot> slots{};
  std::size_t claimed = 0;
  std::size_t next_to_take = 0;  // the first queued slot
  std::size_t idle = 0;          // workers waiting for slots
  bool stopping = false;
  std::size_t held = 0;  // bytes counted now, under `mutex`
  std::size_t peak = 0;  // the most ever counted, with the runs' window
  ByteRuns runs{};
  ByteParts parts{};
  std::size_t run_bytes = 0;  // the runs' window, once allocated
  // Text buffers of slots done with, for workers to render into again, so
  // that fresh memory is not taken for every file; counted in `held`, and
  // no more than `spare_limit` bytes of them.
  std::vector<TextSink> spare_texts{};
  std::size_t spare_bytes = 0;
  std::size_t spare_limit = 0;
  // Slots after this one are not read: an earlier one ends the run.
  std::atomic<std::uint64_t> failed_at = std::numeric_limits<std::uint64_t>::max();
  // The writer thread's alone: the walk ahead, and the directories its
  // queued slots hold pinned (one for each run of slots in one directory),
  // at most `max_directories`.
  TreeCursor cursor;
  std::size_t pinned_directories = 0;
  std::size_t max_directories = 1;
  std::uint64_t next_queued = 0;
  bool cursor_done = false;
  bool cursor_pending = false;  // it stands on a file not yet queued
  // In digest mode, the writer thread's reader, for the files it reads
  // itself rather than wait.
  std::optional<DigestReader> writer_reader{};
  WorkerThreads threads{};

  ReadAhead(const FileTree& walked, DescriptorCache& directories,
            const DescriptorDirectory& descriptor_directory, std::string_view indent_unit,
            std::size_t helpers, std::size_t byte_budget, const DigestAlgorithm* digest_algorithm);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();
};

// Between the pool's parts. Reading one part of the file in `parts`, by
// a worker (`own`: with a descriptor table of its own) or the writer.
void read_part(ReadAhead& ahead, std::size_t index, bool own);
// Rendering run `index` of the file in `runs` into its window's buffer.
void render_run(ByteRuns& runs, std::size_t index);
