#include "restore/write_behind.h"

#include <utility>

#include "restore/sparse_write.h"
#include "system/cpu_count.h"

namespace {

int write_job(const WriteBehind::Job& job) {
  return write_sparse(job.fd, job.bytes.get(), job.size, false);
}

// Writes at once, giving the buffer back.
int write_job(WriteBehind::Job job, std::unique_ptr<std::uint8_t[]>& back) {
  int error = write_job(job);
  back = std::move(job.bytes);
  return error;
}

void write_jobs(WriteBehind& writes) {
  std::unique_lock<std::mutex> held(writes.lock);
  for (;;) {
    writes.changed.wait(held, [&writes] { return writes.stopping || writes.job.fd >= 0; });
    if (writes.job.fd < 0) return;
    WriteBehind::Job job = std::move(writes.job);
    writes.job = WriteBehind::Job{};
    writes.writing = true;
    held.unlock();
    int error = writes.error == 0 ? write_job(job) : 0;
    held.lock();
    if (writes.error == 0) writes.error = error;
    writes.spare = std::move(job.bytes);
    writes.writing = false;
    writes.changed.notify_all();
  }
}

}  // namespace

WriteBehind::~WriteBehind() {
  if (!workers_running(writer)) return;
  {
    std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  changed.notify_all();
  join_workers(writer);
}

void start_write_behind(WriteBehind& writes, std::size_t buffer_size) {
  writes.buffer_size = buffer_size;
  if (runs_on_one_cpu()) return;
  // Where no thread can be had (a limit on processes, or on memory), each
  // write is made at once.
  (void)start_workers<write_jobs>(writes.writer, 1, writes);
}

int write_later(WriteBehind& writes, int fd, std::unique_ptr<std::uint8_t[]>& bytes,
                std::size_t size) {
  if (!workers_running(writes.writer)) return write_job({fd, std::move(bytes), size}, bytes);
  std::unique_lock<std::mutex> held(writes.lock);
  // The buffer written before is free again once it is written.
  writes.changed.wait(held, [&writes] { return writes.job.fd < 0 && !writes.writing; });
  if (writes.error != 0) return std::exchange(writes.error, 0);
  writes.job = {fd, std::move(bytes), size};
  bytes = std::move(writes.spare);
  writes.changed.notify_all();
  held.unlock();
  if (!bytes) bytes = std::make_unique_for_overwrite<std::uint8_t[]>(writes.buffer_size);
  return 0;
}

int wait_written(WriteBehind& writes) {
  if (!workers_running(writes.writer)) return std::exchange(writes.error, 0);
  std::unique_lock<std::mutex> held(writes.lock);
  writes.changed.wait(held, [&writes] { return writes.job.fd < 0 && !writes.writing; });
  return std::exchange(writes.error, 0);
}
