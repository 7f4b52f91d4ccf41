#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/parse_workers.h"
#include "snapshot/snapshot_line.h"

// A lines file cut into lines as its bytes come, each parsed and handed on.

// Returns "" to go on, or a problem, which ends the reading.
using SnapshotLineVisitor = std::function<std::string(const SnapshotLine&)>;

struct LineFeed {
  SnapshotLineVisitor visit;
  LineParser parser{};
  SnapshotLine line{};
  std::string partial{};  // the bytes of a line whose line feed has not come yet
  std::uint64_t lines = 0;
  std::string problem{};  // "line N: WHAT" once a line was refused; later bytes are ignored
  // With threads: the lines are parsed by them, a batch at a time, and
  // handed on in their order by the thread that feeds them.
  std::unique_ptr<ParseWorkers> workers{};
  // The bytes not yet given to the workers: whole lines, and the start of
  // the next one at the end.
  std::unique_ptr<LineBatch> batch{};
  std::vector<std::unique_ptr<LineBatch>> spare{};  // batches visited, to be used again
  SnapshotLinePrepare prepare{};                    // without threads: run before each visit
};

// With `threads`, that many parse the lines (none: the feeding thread does),
// and run `prepare` on each line before it is visited.
LineFeed make_line_feed(SnapshotLineVisitor visit, std::size_t threads = 0,
                        SnapshotLinePrepare prepare = {});

// Starts `threads` to parse the lines of a feed made without them, before
// its first bytes.
void start_line_workers(LineFeed& feed, std::size_t threads);

// Hands on every line the bytes complete; false once a problem was found.
bool feed_lines(LineFeed& feed, std::string_view bytes);

// The end of the input: a line without its line feed is a file cut short,
// and no line at all is no snapshot. False with `problem` set then.
bool end_lines(LineFeed& feed);

// Reads `fd` to its end through a feed. Returns "" or the problem: the
// feed's, or the read's error text.
std::string read_lines_file(int fd, SnapshotLineVisitor visit, std::size_t threads = 0,
                            SnapshotLinePrepare prepare = {});
