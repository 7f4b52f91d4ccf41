/*
 * Passes text from a producer to a line feed on another thread and returns the emptied strings for
 * reuse. Calls go start, hand over, finish; while the thread runs, `failure` belongs to it.
 */
#include "snapshot/line_feed_thread.h"

#include <new>

namespace {

void feed_pieces(LineFeedThread& fed) {
  try {
    if (fed.before) fed.failure = fed.before();
    while (std::optional<std::string> piece = queue_take(fed.pieces)) {
      // After `before` fails, pieces are still taken but dropped, so the producer keeps finding
      // room.
      if (fed.failure.empty()) feed_lines(fed.feed, *piece);
      piece->clear();
      queue_put(fed.used, std::move(*piece));
    }
  } catch (const std::bad_alloc&) {
    fed.failure = "fsjson-lines: out of memory\n";
  }
  if (!fed.failure.empty()) {
    // The producer is not left waiting for room.
    queue_close(fed.pieces);
    while (queue_try_take(fed.pieces)) {
    }
  }
}

}  // namespace

void start_line_feed_thread(LineFeedThread& fed) {
  if (start_workers<feed_pieces>(fed.thread, 1, fed) == 0 && fed.before) {
    fed.failure = fed.before();
  }
}

void hand_lines(LineFeedThread& fed, std::string_view text) {
  if (!workers_running(fed.thread)) {
    if (fed.failure.empty()) feed_lines(fed.feed, text);
    return;
  }
  std::string piece = queue_try_take(fed.used).value_or(std::string());
  piece.assign(text);
  queue_put(fed.pieces, std::move(piece));
}

std::string finish_line_feed_thread(LineFeedThread& fed) {
  // Closed before the join: the thread would otherwise wait for another piece and never end.
  queue_close(fed.pieces);
  join_workers(fed.thread);
  return fed.failure;
}
