#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The directories from a walk's root down to the one being walked, each
// reachable through a descriptor, so every call below them is given one name.
// Only a bounded set of descriptors stays open, whatever the depth: the last
// levels, every 32nd level among the last 32 * 32, every 1024th among the
// last 32 * 32 * 32, and so on. A closed level is reached again by opening
// names one at a time from the nearest open ancestor, which is never more
// than a few dozen levels up for the levels a walk usually comes back to.
struct DirectoryLevel {
  std::string name;  // relative to the level above; the root's is the path as given
  int fd = -1;       // -1 while closed
};

struct DirectoryChain {
  std::vector<DirectoryLevel> levels;
  DirectoryChain() = default;
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;
  ~DirectoryChain();
};

// Opens a directory for listing, following links, without blocking on
// anything that is not one. -1 with errno set when it fails.
int open_directory(int parent_fd, const char* name);

// Adds a level below the current one. `fd` is its descriptor, owned by the
// chain from now on, or -1 to open it only when it is first needed.
void chain_push(DirectoryChain& chain, std::string name, int fd = -1);
void chain_pop(DirectoryChain& chain);
std::size_t chain_depth(const DirectoryChain& chain);

// The descriptor of the deepest level, opening it (and levels on the way)
// if it was closed. -1 with errno set when a level on the way cannot be
// opened any more; the levels stay as they were.
int chain_fd(DirectoryChain& chain);
