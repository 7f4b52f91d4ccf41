#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "snapshot/lines_file.h"
#include "system/threads.h"
#include "system/work_queue.h"

// A line feed (snapshot/lines_file.h) on a thread of its own: the producer
// (a tree's writer, which makes the lines) hands over its pieces of text and
// goes on while they are parsed and compared. A few pieces wait at most;
// without a thread (the system refused one) the producer runs `before`
// and feeds them itself.

struct LineFeedThread {
  LineFeed& feed;
  // Run on the thread before the first piece is fed (the other side of a
  // compare read meanwhile); "" or the message that stops the feeding.
  std::function<std::string()> before{};
  WorkQueue<std::string> pieces{8};
  // The pieces' strings once fed, to be filled again: a piece is large
  // enough that allocating each afresh maps memory, which stalls every
  // thread of the process while the map changes. Never full: no more
  // strings are made than the pieces' queue holds and the two threads keep.
  WorkQueue<std::string> used{16};
  WorkerThreads thread{};
  std::string failure{};  // the message line of what stopped the thread
};

void start_line_feed_thread(LineFeedThread& fed);

// Hands over a piece of text.
void hand_lines(LineFeedThread& fed, std::string_view text);

// Waits for every piece to be fed. Returns "" or the thread's failure (of
// `before`, or of memory).
std::string finish_line_feed_thread(LineFeedThread& fed);
