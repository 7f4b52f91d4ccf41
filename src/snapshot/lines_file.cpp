#include "snapshot/lines_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "system/invariant.h"

LineFeed make_line_feed(SnapshotLineVisitor visit, std::size_t threads,
                        SnapshotLinePrepare prepare) {
  LineFeed feed;
  feed.visit = std::move(visit);
  feed.prepare = std::move(prepare);
  start_line_workers(feed, threads);
  return feed;
}

void start_line_workers(LineFeed& feed, std::size_t threads) {
  FSJSON_ASSERT(!feed.workers && feed.lines == 0 && feed.partial.empty());
  if (threads != 0) feed.workers = start_parse_workers(threads, feed.prepare);
}

namespace {

// Enough lines to be worth a hand-over, few enough that the batches in
// flight stay small.
constexpr std::size_t kBatchBytes = std::size_t{128} << 10;

// Hands on the lines of a parsed batch, counted as they are; false on the
// first problem.
bool visit_batch(LineFeed& feed, const LineBatch& batch) {
  for (std::size_t i = 0; i < batch.count; ++i) {
    ++feed.lines;
    std::string problem = feed.visit(batch.lines[i]);
    if (!problem.empty()) {
      feed.problem = "line " + std::to_string(feed.lines) + ": " + problem;
      return false;
    }
  }
  if (batch.problem.empty()) return true;
  feed.problem = "line " + std::to_string(feed.lines + 1) + ": " + batch.problem;
  return false;
}

// Visits a batch handed back, which is kept to be used again; false, with
// the workers stopped, on a problem.
bool visit_and_keep(LineFeed& feed, std::unique_ptr<LineBatch> batch) {
  if (!visit_batch(feed, *batch)) {
    feed.workers.reset();  // the rest is not parsed
    return false;
  }
  // The lines' room is what makes a batch worth keeping: allocating it
  // again for every line costs more than parsing the line.
  clear_line_batch(*batch);
  feed.spare.push_back(std::move(batch));
  return true;
}

// Hands on the batches parsed so far, and with `all` every one, waiting.
bool deliver(LineFeed& feed, bool all) {
  while (std::unique_ptr<LineBatch> batch = take_line_batch(*feed.workers, all)) {
    if (!visit_and_keep(feed, std::move(batch))) return false;
  }
  return true;
}

bool submit_batch(LineFeed& feed) {
  if (!feed.batch || feed.batch->text.empty()) return true;
  while (line_batches(*feed.workers) >= feed.workers->limit) {
    if (!visit_and_keep(feed, take_line_batch(*feed.workers, true))) return false;
  }
  add_line_batch(*feed.workers, std::move(feed.batch));
  return deliver(feed, false);
}

bool take_line(LineFeed& feed, std::string_view text) {
  ++feed.lines;
  std::string problem = parse_snapshot_line(feed.parser, text, feed.line);
  if (problem.empty() && feed.prepare) problem = feed.prepare(feed.line);
  if (problem.empty()) problem = feed.visit(feed.line);
  if (problem.empty()) return true;
  feed.problem = "line " + std::to_string(feed.lines) + ": " + problem;
  return false;
}

// Adds `bytes`, whole lines but perhaps the last, to the batch. Its lines
// are counted as they are visited, not here: this thread feeds every
// worker.
void add_to_batch(LineFeed& feed, std::string_view bytes) {
  if (!feed.batch) {
    if (feed.spare.empty()) {
      feed.batch = std::make_unique<LineBatch>();
    } else {
      feed.batch = std::move(feed.spare.back());
      feed.spare.pop_back();
    }
  }
  feed.batch->text += bytes;
}

// With threads: the bytes go to the batch as they are, which goes to the
// workers once it holds enough, cut after a line feed. The workers find
// the lines.
bool feed_batches(LineFeed& feed, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t held = feed.batch ? feed.batch->text.size() : 0;
    std::size_t room = kBatchBytes > held ? kBatchBytes - held : 0;
    if (bytes.size() < room) {
      add_to_batch(feed, bytes);
      return true;
    }
    // The last line feed within the room, or else the first past it.
    std::size_t cut = room == 0 ? std::string_view::npos : bytes.rfind('\n', room - 1);
    if (cut == std::string_view::npos) cut = bytes.find('\n', room);
    if (cut == std::string_view::npos) {
      add_to_batch(feed, bytes);
      return true;
    }
    add_to_batch(feed, bytes.substr(0, cut + 1));
    if (!submit_batch(feed)) return false;
    bytes.remove_prefix(cut + 1);
  }
  return true;
}

}  // namespace

bool feed_lines(LineFeed& feed, std::string_view bytes) {
  if (!feed.problem.empty()) return false;
  if (feed.workers) return feed_batches(feed, bytes);
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      feed.partial += bytes;
      return true;
    }
    bool taken = true;
    if (feed.partial.empty()) {
      taken = take_line(feed, bytes.substr(0, end));
    } else {
      feed.partial += bytes.substr(0, end);
      taken = take_line(feed, feed.partial);
      feed.partial.clear();
    }
    if (!taken) return false;
    bytes.remove_prefix(end + 1);
  }
  return true;
}

bool end_lines(LineFeed& feed) {
  if (!feed.problem.empty()) return false;
  if (feed.workers) {
    // A last line without its line feed stays out of the batch.
    if (feed.batch) {
      std::string& text = feed.batch->text;
      std::size_t end = text.rfind('\n');
      std::size_t whole = end == std::string::npos ? 0 : end + 1;
      feed.partial.assign(text, whole);
      text.resize(whole);
    }
    if (!submit_batch(feed) || !deliver(feed, true)) return false;
  }
  if (!feed.partial.empty()) {
    feed.problem =
        "line " + std::to_string(feed.lines + 1) + ": cut short (no line feed at its end)";
    return false;
  }
  if (feed.lines == 0) {
    feed.problem = "no line: not a snapshot";
    return false;
  }
  return true;
}

std::string read_lines_file(int fd, SnapshotLineVisitor visit, std::size_t threads,
                            SnapshotLinePrepare prepare) {
  LineFeed feed = make_line_feed(std::move(visit), threads, std::move(prepare));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (got == 0) break;
    if (!feed_lines(feed, std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
      return feed.problem;
    }
  }
  return end_lines(feed) ? std::string() : feed.problem;
}
