#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "walk/tree_node.h"

// The one set of open directory descriptors of a run, shared by every
// thread. A directory is pinned while a thread uses its descriptor; those
// not pinned are closed least recently used first once more than
// `capacity` are open. One no longer open is reached again from its nearest
// open ancestor (or the tree's path), one name at a time, and every level
// opened on the way must be the very directory the scan recorded (device
// and inode): one that is not is a directory that has gone.

// One open directory. Those not pinned are linked in least recently used
// order through the entries themselves, so that unpinning never allocates
// and cannot fail.
struct CachedDirectory {
  const DirectoryRecord* directory = nullptr;
  std::uint32_t generation =
      0;  // the record's when it was opened: another use is another directory
  int fd = -1;
  std::uint32_t pins = 0;
  CachedDirectory* older = nullptr;  // while pins is 0
  CachedDirectory* newer = nullptr;
};

struct DescriptorCache {
  std::string root_path;  // the tree's root, relative to the working directory
  std::size_t capacity;
  std::mutex mutex{};
  std::unordered_map<const DirectoryRecord*, CachedDirectory> open{};
  CachedDirectory* oldest = nullptr;  // the unpinned ones, least recently used first
  CachedDirectory* newest = nullptr;

  DescriptorCache(std::string root, std::size_t most_open);
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;
  ~DescriptorCache();
};

// Opens a directory for listing, following links unless `follow` is false,
// without blocking on anything that is not one. -1 with errno set when it
// fails (ELOOP or ENOTDIR for a link not followed).
int open_directory(int parent_fd, const char* name, bool follow = true);

// Hands the cache `fd`, just opened as `directory`, pinned or not.
void cache_adopt(DescriptorCache& cache, const DirectoryRecord* directory, int fd, bool pinned);

// The descriptor of `directory`, pinned until cache_unpin, reached again if
// it was closed. -1 with errno set when it cannot be: ENOENT when a level on
// the way is gone or is no longer the directory the scan recorded.
int cache_pin(DescriptorCache& cache, const DirectoryRecord* directory);
// Never fails, so it may run while an exception unwinds.
void cache_unpin(DescriptorCache& cache, const DirectoryRecord* directory) noexcept;

// A directory pinned for as long as it is in scope.
struct PinnedDirectory {
  DescriptorCache* cache = nullptr;
  const DirectoryRecord* directory = nullptr;
  int fd = -1;
  PinnedDirectory() = default;
  PinnedDirectory(DescriptorCache& owner, const DirectoryRecord* pinned)
      : cache(&owner), directory(pinned), fd(cache_pin(owner, pinned)) {}
  PinnedDirectory(const PinnedDirectory&) = delete;
  PinnedDirectory& operator=(const PinnedDirectory&) = delete;
  ~PinnedDirectory() {
    if (fd >= 0) cache_unpin(*cache, directory);
  }
};
