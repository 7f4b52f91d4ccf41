#pragma once

#include <fcntl.h>

#include <cstdint>

#include "content/file_content.h"
#include "walk/descriptor_cache.h"
#include "walk/tree_node.h"

// What a job that reads a tree's files ahead (document/read_ahead.h, and
// the lines' digests) needs besides the pool (pool/work_pool.h): each
// file's directory pinned by the caller's thread, the only one that reaches
// directories, and reached again by a worker through the process's
// descriptor table from a table of its own.

// An item's directory, as the caller's thread pinned it.
struct AheadDirectory {
  // Its descriptor in the process's table; AT_FDCWD for the root.
  int fd = -1;
  bool pinned = false;
  bool gone = false;    // it could not be reached again: its files are gone
  int reach_error = 0;  // or could not be for lack of descriptors or memory
};

// Pins `directory` (null: the root) in the cache, on the caller's thread.
AheadDirectory pin_directory(DescriptorCache& cache, const DirectoryRecord* directory);

// What a worker reads through. One with a descriptor table of its own
// reaches an item's directory through its entry in the process's /proc
// table, once for each directory, and opens files in its own table.
struct ReaderTable {
  DescriptorDirectory descriptors{"/proc/thread-self/fd"};
  const DirectoryRecord* directory = nullptr;
  std::uint32_t generation = 0;  // the record's use (walk/tree_node.h)
  int directory_fd = -1;
  ReaderTable() = default;
  ReaderTable(const ReaderTable&) = delete;
  ReaderTable& operator=(const ReaderTable&) = delete;
  ~ReaderTable();
};

// The descriptor of `directory` (pinned as `reached`) in the reader's
// table, null for the process's, or -1 with errno set.
int reach_directory(const DescriptorDirectory& shared, const DirectoryRecord* directory,
                    const AheadDirectory& reached, ReaderTable* table);

// The directory to read an item's file in, in `dir_fd`; false when the file
// is not to be read: it is gone, or its directory could not be reached
// (for lack of descriptors or memory: `error`).
bool reach_for_reading(const DescriptorDirectory& shared, const DirectoryRecord* directory,
                       AheadDirectory& reached, ReaderTable* table, int& dir_fd, int& error);
