/*
 * Parses batches of lines on several threads and hands them back in the order they were added.
 * Each batch stays in one deque from its adding until it is taken; `next` divides those a thread
 * has picked up from those still waiting, and a batch leaves only from the front, once done. The
 * mutex guards the deque, `next` and the done flags, while the parsing itself runs without it.
 */
#include "snapshot/parse_workers.h"

#include <new>

#include "system/invariant.h"

namespace {

void parse_batch(LineParser& parser, const SnapshotLinePrepare& prepare, LineBatch& batch) {
  std::string_view text = batch.text;
  FSJSON_ASSERT(text.empty() || text.back() == '\n');
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Grows only when the records left from earlier uses run out. A refused line is not counted,
    // so `count` covers just the good lines before it.
    if (batch.count == batch.lines.size()) batch.lines.emplace_back();
    SnapshotLine& line = batch.lines[batch.count];
    std::string problem = parse_snapshot_line(parser, text.substr(0, end), line);
    if (problem.empty() && prepare) problem = prepare(line);
    if (problem.empty()) ++batch.count;
    if (!problem.empty()) {
      batch.problem = std::move(problem);
      return;
    }
    text.remove_prefix(end + 1);
  }
}

void parse_batches(ParseWorkers& workers) {
  LineParser parser;
  std::unique_lock lock(workers.mutex);
  for (;;) {
    workers.work.wait(lock,
                      [&] { return workers.stopping || workers.next < workers.batches.size(); });
    if (workers.stopping) return;
    // The deque owns the batch through a pointer, so this reference holds without the mutex while
    // other batches are added or taken.
    LineBatch& batch = *workers.batches[workers.next++];
    lock.unlock();
    try {
      parse_batch(parser, workers.prepare, batch);
    } catch (const std::bad_alloc&) {
      batch.problem = "out of memory";
    }
    lock.lock();
    batch.done = true;
    workers.done.notify_all();
  }
}

}  // namespace

void clear_line_batch(LineBatch& batch) {
  batch.text.clear();
  batch.count = 0;
  batch.problem.clear();
  batch.done = false;
}

ParseWorkers::~ParseWorkers() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, or a thread about to sleep could miss the wake-up and the join would
    // never end.
    stopping = true;
  }
  work.notify_all();
  join_workers(threads);
}

std::unique_ptr<ParseWorkers> start_parse_workers(std::size_t count, SnapshotLinePrepare prepare) {
  auto workers = std::make_unique<ParseWorkers>();
  workers->limit = 2 * count;
  workers->prepare = std::move(prepare);
  if (count == 0 || start_workers<parse_batches>(workers->threads, count, *workers) == 0) {
    return nullptr;
  }
  return workers;
}

void add_line_batch(ParseWorkers& workers, std::unique_ptr<LineBatch> batch) {
  {
    std::lock_guard lock(workers.mutex);
    workers.batches.push_back(std::move(batch));
  }
  workers.work.notify_one();
}

std::size_t line_batches(ParseWorkers& workers) {
  std::lock_guard lock(workers.mutex);
  return workers.batches.size();
}

std::unique_ptr<LineBatch> take_line_batch(ParseWorkers& workers, bool wait) {
  std::unique_lock lock(workers.mutex);
  if (workers.batches.empty()) return nullptr;
  if (!wait && !workers.batches.front()->done) return nullptr;
  workers.done.wait(lock, [&] { return workers.batches.front()->done; });
  std::unique_ptr<LineBatch> batch = std::move(workers.batches.front());
  workers.batches.pop_front();
  // The front was done, so a thread had taken it and `next` is at least 1. The rest moved down one
  // place: 3 of 5 becomes 2 of 4.
  --workers.next;
  return batch;
}
