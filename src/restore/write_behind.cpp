#include "restore/write_behind.h"

#include <utility>

#include "restore/sparse_write.h"
#include "system/cpu_count.h"

namespace {

int write_job(const WriteBehind::Job& job) {
  return write_sparse(job.fd, job.bytes.get(), job.size, false);
}

void write_jobs(WriteBehind& writes) {
  // Once a write has failed the run stops: what comes after is not written.
  bool failed = false;
  while (std::optional<WriteBehind::Job> job = queue_take(writes.jobs)) {
    int error = failed ? 0 : write_job(*job);
    failed = failed || error != 0;
    // There is always room: one job is in flight at a time.
    if (!queue_put(writes.done, {std::move(job->bytes), error})) return;
  }
}

// The job in flight, back: its buffer kept to be filled again, its error
// kept to be reported.
void take_back(WriteBehind& writes) {
  if (!writes.in_flight) return;
  std::optional<WriteBehind::Written> written = queue_take(writes.done);
  FSJSON_ASSERT(written.has_value());
  writes.in_flight = false;
  writes.spare = std::move(written->bytes);
  if (writes.error == 0) writes.error = written->error;
}

}  // namespace

WriteBehind::~WriteBehind() {
  if (!workers_running(writer)) return;
  queue_close(jobs);
  queue_close(done);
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
  if (!workers_running(writes.writer)) return write_sparse(fd, bytes.get(), size, false);
  // The buffer written before is free again once it is written.
  take_back(writes);
  if (writes.error != 0) return std::exchange(writes.error, 0);
  bool handed = queue_put(writes.jobs, {fd, std::move(bytes), size});
  FSJSON_ASSERT(handed);
  writes.in_flight = true;
  bytes = std::move(writes.spare);
  if (!bytes) bytes = std::make_unique_for_overwrite<std::uint8_t[]>(writes.buffer_size);
  return 0;
}

int wait_written(WriteBehind& writes) {
  take_back(writes);
  return std::exchange(writes.error, 0);
}
