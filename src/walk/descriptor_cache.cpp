#include "walk/descriptor_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace {

void close_quietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

void make_idle(DescriptorCache& cache, const DirectoryRecord* directory, CachedDirectory& entry) {
  entry.idle = cache.idle.insert(cache.idle.end(), directory);
}

// Closes the least recently used unpinned directories beyond the capacity.
void trim(DescriptorCache& cache) {
  while (cache.open.size() > cache.capacity && !cache.idle.empty()) {
    auto found = cache.open.find(cache.idle.front());
    cache.idle.pop_front();
    ::close(found->second.fd);
    cache.open.erase(found);
  }
}

void pin_entry(DescriptorCache& cache, CachedDirectory& entry) {
  if (entry.pins++ == 0) cache.idle.erase(entry.idle);
}

void unpin_entry(DescriptorCache& cache, const DirectoryRecord* directory, CachedDirectory& entry) {
  if (--entry.pins == 0) make_idle(cache, directory, entry);
}

// Opens `name` below `parent_fd` and checks that it is `directory`.
int open_level(int parent_fd, const char* name, const DirectoryRecord& directory) {
  int fd = open_directory(parent_fd, name);
  if (fd < 0) return -1;
  if (!directory.has_id) return fd;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    close_quietly(fd);
    return -1;
  }
  if (DirectoryId{status.st_dev, status.st_ino} != directory.id) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

// Whether a level passed on the way to a directory `distance` levels below
// it is kept open: those at powers of two, so that walking back up costs a
// few steps per level rather than a walk from the top each time.
bool kept_on_the_way(std::size_t distance) { return (distance & (distance - 1)) == 0; }

}  // namespace

DescriptorCache::DescriptorCache(std::string root, std::size_t most_open)
    : root_path(std::move(root)), capacity(most_open) {}

DescriptorCache::~DescriptorCache() {
  for (auto& [directory, entry] : open) ::close(entry.fd);
}

int open_directory(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void cache_adopt(DescriptorCache& cache, const DirectoryRecord* directory, int fd, bool pinned) {
  std::lock_guard lock(cache.mutex);
  auto [found, added] = cache.open.try_emplace(directory);
  CachedDirectory& entry = found->second;
  if (!added) {
    // Reached again meanwhile by another thread: keep that one.
    ::close(fd);
  } else {
    entry.fd = fd;
    make_idle(cache, directory, entry);
  }
  if (pinned) pin_entry(cache, entry);
  trim(cache);
}

int cache_pin(DescriptorCache& cache, const DirectoryRecord* directory) {
  std::lock_guard lock(cache.mutex);
  if (auto found = cache.open.find(directory); found != cache.open.end()) {
    pin_entry(cache, found->second);
    return found->second.fd;
  }
  // The levels to open, from the nearest open ancestor (or the root) down.
  std::vector<const DirectoryRecord*> way{directory};
  const DirectoryRecord* held = directory->parent;
  for (; held != nullptr && !cache.open.contains(held); held = held->parent) way.push_back(held);
  // `held` is pinned while the levels below it are opened, so that adding
  // them cannot close it; `fd` is the level reached so far, a step of our own
  // to close when `owned`.
  int fd = -1;
  bool owned = false;
  if (held != nullptr) {
    CachedDirectory& entry = cache.open[held];
    pin_entry(cache, entry);
    fd = entry.fd;
  }
  std::reverse(way.begin(), way.end());
  for (const DirectoryRecord* record : way) {
    int next = record->parent == nullptr ? open_level(AT_FDCWD, cache.root_path.c_str(), *record)
                                         : open_level(fd, record->node->name.c_str(), *record);
    if (next < 0) {
      int saved = errno;
      if (owned) ::close(fd);
      if (held != nullptr) unpin_entry(cache, held, cache.open[held]);
      trim(cache);
      errno = saved;
      return -1;
    }
    if (owned) ::close(fd);
    fd = next;
    owned = record != directory && !kept_on_the_way(directory->depth - record->depth);
    if (owned) continue;
    CachedDirectory& entry = cache.open[record];
    entry.fd = next;
    entry.pins = 1;
    if (held != nullptr) unpin_entry(cache, held, cache.open[held]);
    held = record;
    trim(cache);
  }
  return fd;
}

void cache_unpin(DescriptorCache& cache, const DirectoryRecord* directory) {
  std::lock_guard lock(cache.mutex);
  auto found = cache.open.find(directory);
  if (found == cache.open.end()) return;
  unpin_entry(cache, directory, found->second);
  trim(cache);
}
