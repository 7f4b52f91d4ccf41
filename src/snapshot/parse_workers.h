#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "snapshot/snapshot_line.h"
#include "system/threads.h"

// Lines parsed ahead by threads of their own, in batches of whole lines, and
// handed back in their order: the parsing is most of what reading a
// snapshot costs. What can be done with a line without knowing the lines
// before it is done there too, by a preparing step, so that the thread
// taking the lines in order does little with each.

// Run on a parsing thread, on several at once, just after the line was
// parsed; returns "" or the problem with the line.
using SnapshotLinePrepare = std::function<std::string(SnapshotLine&)>;

struct LineBatch {
  std::string text;  // whole lines, each with its line feed (the last one too)
  // The first `count` are the batch's lines; a batch used again keeps the
  // rest, whose room its next lines take.
  std::vector<SnapshotLine> lines{};
  std::size_t count = 0;
  std::string problem{};  // what is wrong with the line after them, which stopped the parsing
  bool done = false;
};

// Makes a batch handed back ready to take lines again, keeping its room.
void clear_line_batch(LineBatch& batch);

struct ParseWorkers {
  std::mutex mutex;
  std::condition_variable work;                    // the threads wait here for a batch
  std::condition_variable done;                    // the feed waits here for the oldest batch
  std::deque<std::unique_ptr<LineBatch>> batches;  // in their order, until handed back
  std::size_t next = 0;                            // the first batch no thread took yet
  std::size_t limit = 8;                           // batches at most in the deque
  SnapshotLinePrepare prepare{};                   // none: the lines are only parsed
  bool stopping = false;
  WorkerThreads threads;
  ~ParseWorkers();
};

// Starts `count` threads; null when none could be started.
std::unique_ptr<ParseWorkers> start_parse_workers(std::size_t count,
                                                  SnapshotLinePrepare prepare = {});

// Adds a batch; the caller keeps fewer than `limit` there by taking the
// oldest first (line_batches says how many).
void add_line_batch(ParseWorkers& workers, std::unique_ptr<LineBatch> batch);

std::size_t line_batches(ParseWorkers& workers);

// The oldest batch, once parsed (waiting for it with `wait`); null when
// there is none, or none done without waiting.
std::unique_ptr<LineBatch> take_line_batch(ParseWorkers& workers, bool wait);
