#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The directories from a walk's root down to the one being walked, each
// reachable through a descriptor, so every call below them is given one name.
// Only a few descriptors stay open, growing with the logarithm of the depth:
// with a window of W levels, the last W levels, every Wth level among the
// last W * W, every (W * W)th among the last W * W * W, and so on. A closed
// level is reached again by opening names one at a time from the nearest
// open ancestor, which is never more than about W levels up for the levels a
// walk usually comes back to. W is 32, less under a low limit on open
// descriptors, so that a chain 100,000 levels deep fits in a small share of it.
// The window for the descriptor limit in force.
std::size_t chain_window();

struct DirectoryLevel {
  std::string name;  // relative to the level above; the root's is the path as given
  int fd = -1;       // -1 while closed
};

struct DirectoryChain {
  std::vector<DirectoryLevel> levels;
  std::size_t window = chain_window();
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

// The descriptor of the deepest level, opening it (and levels on the way)
// if it was closed. -1 with errno set when a level on the way cannot be
// opened any more; the levels stay as they were.
int chain_fd(DirectoryChain& chain);
