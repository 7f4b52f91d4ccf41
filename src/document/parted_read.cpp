// Reading a large file, or a stretch of one, in parts: the writer opens it,
// and every thread reads parts of it into the writer's buffer, as tasks of
// the pool.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "document/read_ahead.h"
#include "document/read_ahead_state.h"

// Reads one part of the file the writer has open; a worker with a table of
// its own reaches the file through the process's table, as it reaches
// directories: the descriptor is the very file the writer checked.
void read_part_task(void* context, std::size_t index, void* worker) {
  ByteParts& parts = *static_cast<ByteParts*>(context);
  bool own = worker != nullptr && static_cast<RenderWorker*>(worker)->table.has_value();
  std::size_t from = index * parts.part;
  std::size_t length = std::min(parts.part, parts.length - from);
  int fd = parts.fd;
  if (own) {
    std::string entry = std::to_string(parts.fd);
    fd = ::openat(parts.descriptors->fd, entry.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    int expected = 0;
    parts.error.compare_exchange_strong(expected, errno);
  } else {
    int error = 0;
    std::size_t done = read_range(fd, parts.data + from, length, parts.offset + from, error);
    if (error != 0) {
      int expected = 0;
      parts.error.compare_exchange_strong(expected, error);
    }
    if (done < length) {
      parts.short_read.store(true, std::memory_order_relaxed);
      std::size_t seen = parts.ended_at.load(std::memory_order_relaxed);
      while (from + done < seen &&
             !parts.ended_at.compare_exchange_weak(seen, from + done, std::memory_order_relaxed)) {
      }
    }
    if (own) ::close(fd);
  }
  if (parts.left.fetch_sub(1, std::memory_order_acq_rel) == 1) parts.left.notify_one();
}

std::size_t read_parts_at(ReadAhead& ahead, int fd, std::uint8_t* data, std::size_t length,
                          std::uint64_t offset, int& error) {
  ByteParts& parts = ahead.parts;
  std::size_t count = (length + kPartBytes - 1) / kPartBytes;
  parts.descriptors = &ahead.job.descriptors;
  parts.fd = fd;
  parts.data = data;
  parts.offset = offset;
  parts.length = length;
  parts.part = kPartBytes;
  parts.left.store(count, std::memory_order_relaxed);
  parts.error.store(0, std::memory_order_relaxed);
  parts.short_read.store(false, std::memory_order_relaxed);
  parts.ended_at.store(length, std::memory_order_relaxed);
  begin_tasks(ahead.pool.core, read_part_task, &parts, count, count);
  // The writer reads parts too, in its own table.
  while (run_task_here(ahead.pool.core)) {
  }
  for (std::size_t left = parts.left.load(std::memory_order_acquire); left != 0;
       left = parts.left.load(std::memory_order_acquire)) {
    parts.left.wait(left, std::memory_order_acquire);
  }
  end_tasks(ahead.pool.core);
  error = parts.error.load(std::memory_order_relaxed);
  return parts.ended_at.load(std::memory_order_relaxed);
}

bool read_in_parts(void* context, int fd, std::uint8_t* data, std::size_t length, int& error) {
  auto& ahead = *static_cast<ReadAhead*>(context);
  std::size_t got = read_parts_at(ahead, fd, data, length, 0, error);
  return error == 0 && got == length && !ahead.parts.short_read.load(std::memory_order_relaxed);
}
