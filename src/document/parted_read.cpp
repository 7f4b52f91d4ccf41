// Reading a large file, or a stretch of one, in parts: the writer opens it,
// and every thread reads parts of it into the writer's buffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "document/read_ahead.h"
#include "document/read_ahead_pool.h"

// Reads one part of the file the writer has open; a worker with a table of
// its own reaches the file through the process's table, as it reaches
// directories: the descriptor is the very file the writer checked.
void read_part(ReadAhead& ahead, std::size_t index, bool own) {
  ByteParts& parts = ahead.parts;
  std::size_t from = index * parts.part;
  std::size_t length = std::min(parts.part, parts.length - from);
  int fd = parts.fd;
  if (own) {
    std::string entry = std::to_string(parts.fd);
    fd = ::openat(ahead.descriptors.fd, entry.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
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
  std::size_t idle = 0;
  {
    std::lock_guard lock(ahead.mutex);
    parts.fd = fd;
    parts.data = data;
    parts.offset = offset;
    parts.length = length;
    parts.part = kPartBytes;
    parts.next = 0;
    parts.left.store(count, std::memory_order_relaxed);
    parts.error.store(0, std::memory_order_relaxed);
    parts.short_read.store(false, std::memory_order_relaxed);
    parts.ended_at.store(length, std::memory_order_relaxed);
    parts.count = count;
    idle = ahead.idle;
  }
  for (std::size_t woken = 0; woken < std::min(idle, count - 1); ++woken) ahead.work.notify_one();
  // The writer reads parts too, in its own table.
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(ahead.mutex);
      if (parts.next == parts.count) break;
      index = parts.next++;
    }
    read_part(ahead, index, false);
  }
  for (std::size_t left = parts.left.load(std::memory_order_acquire); left != 0;
       left = parts.left.load(std::memory_order_acquire)) {
    parts.left.wait(left, std::memory_order_acquire);
  }
  {
    std::lock_guard lock(ahead.mutex);
    parts.count = 0;
    parts.next = 0;
  }
  error = parts.error.load(std::memory_order_relaxed);
  return parts.ended_at.load(std::memory_order_relaxed);
}

bool read_in_parts(void* context, int fd, std::uint8_t* data, std::size_t length, int& error) {
  auto& ahead = *static_cast<ReadAhead*>(context);
  std::size_t got = read_parts_at(ahead, fd, data, length, 0, error);
  return error == 0 && got == length && !ahead.parts.short_read.load(std::memory_order_relaxed);
}
