#include "tree/directory_chain.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

constexpr std::size_t kWindow = 32;

// Whether level `at` keeps its descriptor while level `current` is walked.
bool keeps_descriptor(std::size_t at, std::size_t current, std::size_t window) {
  if (at == 0) return true;
  std::size_t step = 1;
  std::size_t span = window;
  for (;;) {
    if (at % step != 0) return false;
    if (current - at < span) return true;
    if (span > current) return false;
    step *= window;
    span *= window;
  }
}

void close_level(DirectoryLevel& level) {
  if (level.fd >= 0) ::close(level.fd);
  level.fd = -1;
}

}  // namespace

std::size_t chain_window() {
  // About 4 + 4 * log_W(depth) descriptors for W: a sixteenth of the limit
  // covers 100,000 levels.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kWindow;
  auto share = static_cast<std::size_t>(limit.rlim_cur / 64);
  return std::clamp<std::size_t>(share, 4, kWindow);
}

DirectoryChain::~DirectoryChain() {
  for (DirectoryLevel& level : levels) close_level(level);
}

int open_directory(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void chain_push(DirectoryChain& chain, std::string name, int fd) {
  chain.levels.push_back({std::move(name), fd});
  // Levels leave the kept set only as the walk goes deeper, each exactly
  // when the distance to it reaches a power of the window.
  std::size_t current = chain.levels.size() - 1;
  for (std::size_t span = chain.window; span <= current; span *= chain.window) {
    std::size_t at = current - span;
    if (!keeps_descriptor(at, current, chain.window)) close_level(chain.levels[at]);
  }
}

void chain_pop(DirectoryChain& chain) {
  close_level(chain.levels.back());
  chain.levels.pop_back();
}

int chain_fd(DirectoryChain& chain) {
  std::size_t current = chain.levels.size() - 1;
  if (chain.levels[current].fd >= 0) return chain.levels[current].fd;
  std::size_t from = current;
  while (from > 0 && chain.levels[from].fd < 0) --from;
  int fd = chain.levels[from].fd;
  if (fd < 0) {
    // Only the root can be reached by its own name (relative to the
    // working directory).
    fd = open_directory(AT_FDCWD, chain.levels[0].name.c_str());
    if (fd < 0) return -1;
    chain.levels[0].fd = fd;
  }
  for (std::size_t at = from + 1; at <= current; ++at) {
    int next = open_directory(fd, chain.levels[at].name.c_str());
    int error = errno;
    if (chain.levels[at - 1].fd != fd) ::close(fd);  // a step on the way, not kept
    if (next < 0) {
      errno = error;
      return -1;
    }
    fd = next;
    if (keeps_descriptor(at, current, chain.window)) chain.levels[at].fd = fd;
  }
  return fd;
}
