#pragma once

#include <cstdint>

// Where a file's data lies between its holes, as the file system reports it
// (SEEK_DATA, SEEK_HOLE): a hole reads as zero bytes, so it need not be read.

// A run of data, [start, stop).
struct DataExtent {
  std::int64_t start = 0;
  std::int64_t stop = 0;
};

// The first run of data of `fd` at or after `from`, cut at `end`: start is
// `end` when only a hole is left. Where the file system does not report
// holes, or cannot say, everything from `from` is data.
DataExtent next_data(int fd, std::int64_t from, std::int64_t end);
