#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "system/threads.h"
#include "system/work_queue.h"

// Writes content to files on a thread of its own, in the order it is handed
// over, so that copying it into the file system overlaps decoding the next
// part of the document. Two buffers take turns: one being written, one being
// filled; each written one comes back, with how its write went. Where no
// thread can be started, or on one CPU, each write is made at once.
struct WriteBehind {
  struct Job {
    int fd = -1;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };
  struct Written {
    std::unique_ptr<std::uint8_t[]> bytes;  // to be filled again
    int error = 0;                          // errno of the write, or 0
  };

  std::size_t buffer_size = 0;
  WorkQueue<Job> jobs{1};                 // to the writer
  WorkQueue<Written> done{1};             // back from it
  bool in_flight = false;                 // a job handed over has not come back
  std::unique_ptr<std::uint8_t[]> spare;  // written, ready to be filled again
  int error = 0;                          // errno of the first failed write not yet reported
  WorkerThreads writer;

  WriteBehind() = default;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind();
};

// Starts the writer for buffers of `buffer_size` bytes.
void start_write_behind(WriteBehind& writes, std::size_t buffer_size);

// Hands `bytes` (`size` of them, for `fd`, a whole number of kHoleBlock from
// where the file's content starts) over to be written, and replaces it with
// a buffer to fill next. Returns the errno of an earlier write that failed,
// or 0.
int write_later(WriteBehind& writes, int fd, std::unique_ptr<std::uint8_t[]>& bytes,
                std::size_t size);

// Waits until everything handed over is written; returns the errno of the
// first write that failed since the last report, or 0.
int wait_written(WriteBehind& writes);
