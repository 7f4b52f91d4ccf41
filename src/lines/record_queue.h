#pragma once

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
#include <thread>
#include <vector>

#include "lines/record_writer.h"

// A run of the handler's events for the record writer, encoded.
struct RecordBlock {
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
};

// Carries the handler's events to the record writer in blocks, in order. The
// writer runs on a thread of its own where one can be had, so that digesting,
// formatting and spooling the lines overlap reading the document; else each
// block is written as soon as it is full.
struct RecordQueue {
  RecordWriter writer;
  RecordBlock filling;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<RecordBlock> full;  // waiting for the writer
  // Written, to be filled again, the longest written first: its bytes are
  // the least likely to be still in the writer's CPU's cache, where filling
  // them from another CPU costs more than the filling itself.
  std::deque<RecordBlock> spare;
  std::size_t blocks = 0;     // made so far
  bool finished = false;      // every block has been handed over
  bool stopping = false;      // the rest is not wanted
  std::exception_ptr thrown;  // by the writer, which then writes nothing more
  // Set by the writer once it cannot go on (a spool failed, or it threw):
  // reading further is in vain.
  std::atomic<bool> failed = false;
  std::thread thread;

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
