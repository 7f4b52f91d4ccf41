#include "snapshot/lines_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

LineFeed make_line_feed(SnapshotLineVisitor visit, std::size_t threads) {
  LineFeed feed;
  feed.visit = std::move(visit);
  if (threads != 0) feed.workers = start_parse_workers(threads);
  return feed;
}

namespace {

// Enough lines to be worth a hand-over, few enough that the batches in
// flight stay small.
constexpr std::size_t kBatchBytes = std::size_t{128} << 10;

// Hands on the lines of a parsed batch; false on the first problem.
bool visit_batch(LineFeed& feed, const LineBatch& batch) {
  for (std::size_t i = 0; i < batch.lines.size(); ++i) {
    std::string problem = feed.visit(batch.lines[i]);
    if (!problem.empty()) {
      feed.problem = "line " + std::to_string(batch.first_line + i) + ": " + problem;
      return false;
    }
  }
  if (batch.problem.empty()) return true;
  feed.problem = batch.problem;
  return false;
}

// Hands on the batches parsed so far, and with `all` every one, waiting.
bool deliver(LineFeed& feed, bool all) {
  while (std::unique_ptr<LineBatch> batch = take_line_batch(*feed.workers, all)) {
    if (!visit_batch(feed, *batch)) {
      feed.workers.reset();  // the rest is not parsed
      return false;
    }
  }
  return true;
}

bool submit_batch(LineFeed& feed) {
  if (!feed.batch || feed.batch->text.empty()) return true;
  while (line_batches(*feed.workers) >= feed.workers->limit) {
    std::unique_ptr<LineBatch> oldest = take_line_batch(*feed.workers, true);
    if (!visit_batch(feed, *oldest)) {
      feed.workers.reset();
      return false;
    }
  }
  add_line_batch(*feed.workers, std::move(feed.batch));
  return deliver(feed, false);
}

bool take_line(LineFeed& feed, std::string_view text) {
  ++feed.lines;
  if (feed.workers) {
    if (!feed.batch) {
      feed.batch = std::make_unique<LineBatch>();
      feed.batch->first_line = feed.lines;
    }
    feed.batch->text += text;
    feed.batch->text += '\n';
    return feed.batch->text.size() < kBatchBytes || submit_batch(feed);
  }
  std::string problem = parse_snapshot_line(feed.parser, text, feed.line);
  if (problem.empty()) problem = feed.visit(feed.line);
  if (problem.empty()) return true;
  feed.problem = "line " + std::to_string(feed.lines) + ": " + problem;
  return false;
}

}  // namespace

bool feed_lines(LineFeed& feed, std::string_view bytes) {
  if (!feed.problem.empty()) return false;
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
  if (feed.workers && (!submit_batch(feed) || !deliver(feed, true))) return false;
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

std::string read_lines_file(int fd, SnapshotLineVisitor visit, std::size_t threads) {
  LineFeed feed = make_line_feed(std::move(visit), threads);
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
