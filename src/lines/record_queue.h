#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "content/sha256.h"
#include "lines/record_writer.h"
#include "system/threads.h"

// A run of the handler's events for the record writer, encoded.
struct RecordBlock {
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
  // Under the queue's lock: the writer's claim on its events, and each digest
  // piece's on its bytes; it is filled again once none is left.
  int holds = 0;
};

struct DigestJob;

// Content bytes in a block, for a file's digest.
struct DigestPiece {
  DigestJob* job = nullptr;
  RecordBlock* block = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t n = 0;
};

// A long file's digest, computed on a digest thread of its own while the
// writer goes on with the nodes after it, so that the digests of several
// files are computed at once (one digest cannot be split). The file's line is
// spooled meanwhile with room for the digest, which is written there once it
// is known. Under the queue's lock, but for `digest` and `hex`, which belong
// to the thread that has claimed the job.
struct DigestJob {
  Sha256 digest;
  std::vector<DigestPiece> pieces;  // not yet added, in order
  bool ended = false;               // every piece has been given
  bool claimed = false;             // a digest thread is adding its pieces
  bool done = false;                // `hex` holds the digest
  std::array<char, 64> hex{};
  bool placed = false;  // its line is spooled, the digest's room at `at` in the lines
  std::uint64_t at = 0;
};

// Carries the handler's events to the record writer in blocks, in order. The
// writer runs on a thread of its own where one can be had, so that digesting,
// formatting and spooling the lines overlap reading the document; else each
// block is written as soon as it is full. Long files are digested on digest
// threads, where there are CPUs for them.
struct RecordQueue {
  RecordWriter writer;
  RecordBlock* filling = nullptr;
  std::vector<std::unique_ptr<RecordBlock>> made;  // every block, for the filling side alone

  std::mutex lock;
  std::condition_variable changed;  // for the writer, and for the end of the digests
  std::condition_variable freed;    // a spare block, for the filling side
  std::deque<RecordBlock*> full;    // waiting for the writer
  // Written, to be filled again, the longest written first: its bytes are
  // the least likely to be still in the writer's CPU's cache, where filling
  // them from another CPU costs more than the filling itself.
  std::deque<RecordBlock*> spare;
  std::size_t blocks = 0;  // made so far
  // Blocks handed to the writer so far, which it watches a moment before it
  // sleeps, and whether it sleeps.
  std::atomic<std::uint64_t> blocks_handed = 0;
  bool writer_sleeping = false;
  bool finished = false;      // every block has been handed over
  bool stopping = false;      // the rest is not wanted
  std::exception_ptr thrown;  // by the writer, which then writes nothing more
  // Set by the writer once it cannot go on (a spool failed, or it threw):
  // reading further is in vain.
  std::atomic<bool> failed = false;
  WorkerThreads writer_thread;

  // The digest threads' work, in the document's order, and what wakes them:
  // each block's pieces are handed over at once, and counted in `handed`,
  // which a digest thread watches a moment before it sleeps.
  std::deque<std::unique_ptr<DigestJob>> jobs;
  std::condition_variable digest_work;
  std::atomic<std::uint64_t> handed = 0;
  bool digests_stopping = false;
  WorkerThreads digesters;
  // The writer's alone: whether digest threads were started, the job of the
  // array being written, its bytes so far, whether the last array's digest
  // is a job's, contexts of jobs done, to be used again, and the block's
  // work for the digest threads, handed over once it has been written.
  bool digesters_tried = false;
  DigestJob* current = nullptr;
  DigestJob* last_job = nullptr;
  std::uint64_t array_bytes = 0;
  std::vector<Sha256> spare_digests;
  std::vector<std::unique_ptr<DigestJob>> new_jobs;
  std::vector<DigestPiece> new_pieces;
  std::vector<DigestJob*> new_ends;

  RecordQueue() = default;
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;
  ~RecordQueue();
};

std::unique_ptr<RecordQueue> start_record_queue(const LinesOptions& options,
                                                const std::string& spool_directory);

void queue_subtree_start(RecordQueue& queue);
void queue_content_start(RecordQueue& queue);
void queue_content_bytes(RecordQueue& queue, const std::uint8_t* bytes, std::size_t n);
// Room in the block being filled for `room` (at least kContentRoom) content
// bytes, which content_commit then hands over, so that bytes can be decoded
// where they are to go.
inline constexpr std::size_t kContentRoom = std::size_t{1} << 12;
std::uint8_t* content_room(RecordQueue& queue, std::size_t& room);
void content_commit(RecordQueue& queue, std::size_t n);
// The same for `count` runs of content bytes decoded apart, `rooms[i]` bytes
// of room each, at `outs[i]`, of which content_parts_commit hands over the
// first `taken[i]`.
void content_parts_room(RecordQueue& queue, std::size_t count, const std::size_t* rooms,
                        std::uint8_t** outs);
void content_parts_commit(RecordQueue& queue, std::size_t count, const std::size_t* taken);
void queue_content_end(RecordQueue& queue);
void queue_node(RecordQueue& queue, const NodeValues& node, std::string_view name,
                std::string_view type);

inline bool queue_failed(const RecordQueue& queue) {
  return queue.failed.load(std::memory_order_relaxed);
}

// Waits until every event has been written and returns the writer, whose
// spools then hold every line; rethrows what the writer threw.
RecordWriter& finish_records(RecordQueue& queue);
