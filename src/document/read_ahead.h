#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "content/file_content.h"
#include "walk/descriptor_cache.h"
#include "walk/tree_node.h"

// The read-ahead: workers that read the files the document will reach next,
// in document order, and render each one's whole node as text while the
// writer writes what comes before. It is a job of the pool in
// pool/work_pool.h, which holds the files, their budget and the workers;
// every byte held, the content being read and the text rendered, is
// counted against the budget.
//
// Only the writer's thread walks the tree and reaches directories through
// the cache. Workers only make the calls that read a file, each in a
// descriptor table of its own where /proc allows, so that threads do not
// contend for one table with every open and close.
//
// A file too large to render ahead is read by the writer, with every
// thread reading parts of it (read_in_parts). A file larger than the
// writer's share of the budget is read that way a stretch at a time
// (read_parts_at). Its content is then rendered in runs by every thread
// (begin_runs). The writer waits for those parts and runs, so they are
// tasks that go before files ahead. The read-ahead's state is its own
// (document/read_ahead_state.h); this is what the writer calls.

// Bytes held by files read ahead, beyond the file being written.
inline constexpr std::size_t kReadAheadBudget = std::size_t{64} << 20;

// The budget for this process: kReadAheadBudget, or less under a limit on
// its address space (ulimit -v), so that threads reading ahead do not run
// out of memory where one thread would not, and on a machine with little
// memory no more than a sixteenth of it.
std::size_t read_ahead_budget();

// The address space the process maps now, or `fallback` without /proc.
std::size_t mapped_bytes(std::size_t fallback);

// How a document shares the address space between the writer and the
// read-ahead: `threads`, the read-ahead's budget, and the most bytes of a
// file the writer holds at once: a file up to that size is read whole, a
// larger one read and written in stretches of that size.
struct DocumentShare {
  std::size_t threads = 1;
  std::size_t budget = 0;
  std::size_t whole_file = 0;
};

// The share for a document on `threads` threads whose writer will take
// `writer_bytes` more (its output buffer): read_ahead_budget(), or under a
// limit on the address space no more than a quarter of what the writer and
// the threads' stacks leave of it, so that reading ahead never runs out of
// memory where the writer alone would not; one thread when their stacks do
// not fit beside the writer. A quarter of it is the writer's for files.
DocumentShare document_share(std::size_t threads, std::size_t writer_bytes);

struct ReadAhead;
// Stops the workers and frees the pool.
struct StopReadAhead {
  void operator()(ReadAhead* ahead) const;
};
using ReadAheadPool = std::unique_ptr<ReadAhead, StopReadAhead>;

// Starts `helpers` workers reading the tree's regular files ahead, holding
// at most `budget` bytes; `unit` is the document's indentation unit.
ReadAheadPool start_read_ahead(const FileTree& tree, DescriptorCache& cache,
                               const DescriptorDirectory& descriptors, std::string_view unit,
                               std::size_t helpers, std::size_t budget);

// The most bytes the pool ever held, its runs' window included.
std::size_t read_ahead_peak(const ReadAhead& ahead);

// What the read-ahead made of the next regular file in document order.
struct ClaimedFile {
  int reach_error = 0;    // its directory could not be reached for lack of descriptors or memory
  int error = 0;          // or the file could not be read for that lack
  bool read_now = false;  // left for the writer: too large to render ahead, or grown since the scan
  bool changed = false;   // as FileContent says
  int read_error = 0;     // as FileContent says, for a file still regular
  std::string_view text;  // the node's whole document when rendered, valid until it is released
};

// Whether a file is queued that the writer has not claimed yet. When none
// is, claim_file queues one, unless the claimed ones hold the whole budget:
// then they are to be given back first.
bool slot_waiting(const ReadAhead& ahead);
// The next regular file in document order, once it has been read: by a
// worker, or by the calling thread if none has taken it yet.
ClaimedFile claim_file(ReadAhead& ahead);
// Gives the first `count` claimed files back once their text is written,
// and reads further.
void release_slots(ReadAhead& ahead, std::size_t count);

// Large files' content: when begin_runs gives a count of runs, the text of
// the elements of `bytes` with `separator` before each comes from next_run
// in order, in that many parts, each valid until the next call; then
// end_runs. 0 when the file is too small to gain from it or the budget has
// no room for the runs.
std::size_t begin_runs(ReadAhead& ahead, std::span<const std::uint8_t> bytes,
                       std::string_view separator);
std::string_view next_run(ReadAhead& ahead);
void end_runs(ReadAhead& ahead);

// Reads a file the writer has open with every thread, as BulkRead says;
// `context` is the ReadAhead.
bool read_in_parts(void* context, int fd, std::uint8_t* data, std::size_t length, int& error);
// Reads [offset, offset + length) of such a file, length above 0, with
// every thread into `data`: how many bytes from `offset` on were there
// before the file ended (`length` when all were); `error` set when a read
// failed.
std::size_t read_parts_at(ReadAhead& ahead, int fd, std::uint8_t* data, std::size_t length,
                          std::uint64_t offset, int& error);
// Files from this size up are read in parts.
inline constexpr std::size_t kPartsFrom = std::size_t{1} << 20;
