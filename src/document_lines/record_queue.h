#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "document_lines/digest_jobs.h"
#include "document_lines/record_framing.h"
#include "document_lines/record_writer.h"
#include "line_format/lines_options.h"
#include "system/threads.h"
#include "system/work_queue.h"

// Carries the handler's events to the record writer, framed in blocks
// (document_lines/record_framing.h), in order. The writer runs on a thread
// of its own where one can be had, so that digesting, formatting and
// spooling the lines overlap reading the document; else each block is
// written as soon as it is full. Long files are digested apart
// (document_lines/digest_jobs.h), where there are CPUs for it.
class RecordQueue {
 public:
  RecordQueue(const LinesOptions& options, const std::string& spool_directory);
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;
  ~RecordQueue();

  friend std::unique_ptr<RecordQueue> start_record_queue(const LinesOptions& options,
                                                         const std::string& spool_directory);
  friend void queue_subtree_start(RecordQueue& queue);
  friend void queue_content_start(RecordQueue& queue);
  friend void queue_content_bytes(RecordQueue& queue, const std::uint8_t* bytes, std::size_t n);
  friend std::uint8_t* content_room(RecordQueue& queue, std::size_t& room);
  friend void content_commit(RecordQueue& queue, std::size_t n);
  friend void content_parts_room(RecordQueue& queue, std::size_t count, const std::size_t* rooms,
                                 std::uint8_t** outs);
  friend void content_parts_commit(RecordQueue& queue, std::size_t count, const std::size_t* taken);
  friend void queue_content_end(RecordQueue& queue);
  friend void queue_node(RecordQueue& queue, const NodeValues& node, std::string_view name,
                         std::string_view type);
  friend bool queue_failed(const RecordQueue& queue) {
    return queue.failed_.load(std::memory_order_relaxed);
  }
  friend RecordWriter& finish_records(RecordQueue& queue);
  // The queue's own, in record_queue.cpp.
  friend void hand_over(RecordQueue& queue);
  friend void write_blocks(RecordQueue& queue);
  friend void write_block(RecordQueue& queue, RecordBlock& block);
  friend void add_content(RecordQueue& queue, RecordBlock& block, const std::uint8_t* bytes,
                          std::size_t n);

 private:
  // Declared before what uses them, so that they go last: the blocks, which
  // the digest threads read, and the spare ones, where they put them back.
  std::vector<std::unique_ptr<RecordBlock>> made_;  // every block, for the filling side alone
  // Written, to be filled again, the longest written first: its bytes are
  // the least likely to be still in the writer's CPU's cache, where filling
  // them from another CPU costs more than the filling itself.
  SpareBlocks spare_;
  WorkQueue<RecordBlock*> full_;  // waiting for the writer
  RecordWriter writer_;
  DigestJobs digests_;
  WorkerThreads writer_thread_;
  std::exception_ptr thrown_;  // by the writer, which then writes nothing more
  bool threaded_ = false;      // the writer has a thread of its own
  // Each side's own and what both read apart, a cache line each: the
  // writer writes its fields at every node, which the filling side would
  // otherwise fetch back as often.
  alignas(64) RecordBlock* filling_ = nullptr;  // the filling side's
  // Blocks handed to the writer so far, which it watches a moment before it
  // sleeps.
  alignas(64) std::atomic<std::uint64_t> blocks_handed_ = 0;
  std::atomic<bool> stopping_ = false;  // the rest is not wanted
  // Set by the writer once it cannot go on (a spool failed, or it threw):
  // reading further is in vain.
  std::atomic<bool> failed_ = false;
  // The writer's alone: whether digest threads were tried and started, the
  // job of the array being written, that of the last array that ended, and
  // the bytes of the array so far.
  alignas(64) bool digesters_tried_ = false;
  bool digesting_ = false;
  DigestJob* current_ = nullptr;
  DigestJob* last_job_ = nullptr;
  std::uint64_t array_bytes_ = 0;
};

std::unique_ptr<RecordQueue> start_record_queue(const LinesOptions& options,
                                                const std::string& spool_directory);

void queue_subtree_start(RecordQueue& queue);
void queue_content_start(RecordQueue& queue);
void queue_content_bytes(RecordQueue& queue, const std::uint8_t* bytes, std::size_t n);
// Room in the block being filled for `room` (at least kContentRoom) content
// bytes, which content_commit then hands over, so that bytes can be decoded
// where they are to go.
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

// The writer cannot go on: reading further is in vain.
bool queue_failed(const RecordQueue& queue);

// Waits until every event has been written and returns the writer, whose
// spools then hold every line; rethrows what the writer threw.
RecordWriter& finish_records(RecordQueue& queue);
