#include "walk/descriptor_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "system/invariant.h"

namespace {

void close_quietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

void make_idle(DescriptorCache& cache, CachedDirectory& entry) noexcept {
  FSJSON_ASSERT(entry.pins == 0 && entry.older == nullptr && entry.newer == nullptr &&
                cache.newest != &entry);
  entry.older = cache.newest;
  entry.newer = nullptr;
  if (cache.newest != nullptr) cache.newest->newer = &entry;
  cache.newest = &entry;
  if (cache.oldest == nullptr) cache.oldest = &entry;
}

void leave_idle(DescriptorCache& cache, CachedDirectory& entry) noexcept {
  // Linked on both sides, or an end of the list.
  FSJSON_ASSERT((entry.older != nullptr ? entry.older->newer : cache.oldest) == &entry);
  FSJSON_ASSERT((entry.newer != nullptr ? entry.newer->older : cache.newest) == &entry);
  (entry.older != nullptr ? entry.older->newer : cache.oldest) = entry.newer;
  (entry.newer != nullptr ? entry.newer->older : cache.newest) = entry.older;
  entry.older = entry.newer = nullptr;
}

// Closes the least recently used unpinned directories beyond the capacity.
void trim(DescriptorCache& cache) noexcept {
  while (cache.open.size() > cache.capacity && cache.oldest != nullptr) {
    CachedDirectory& entry = *cache.oldest;
    FSJSON_ASSERT(entry.pins == 0);
    leave_idle(cache, entry);
    ::close(entry.fd);
    // Each entry is filed under its own directory.
    std::size_t erased = cache.open.erase(entry.directory);
    FSJSON_ASSERT(erased == 1);
  }
}

void pin_entry(DescriptorCache& cache, CachedDirectory& entry) noexcept {
  if (entry.pins++ == 0) leave_idle(cache, entry);
}

void unpin_entry(DescriptorCache& cache, CachedDirectory& entry) noexcept {
  FSJSON_ASSERT(entry.pins > 0);
  if (--entry.pins == 0) make_idle(cache, entry);
}

// The entry held for `directory`, or null. One held for an earlier use of
// the same record (never pinned) is another directory's: it is closed.
CachedDirectory* find_entry(DescriptorCache& cache, const DirectoryRecord* directory) noexcept {
  auto found = cache.open.find(directory);
  if (found == cache.open.end()) return nullptr;
  CachedDirectory& entry = found->second;
  if (entry.generation == directory->generation) return &entry;
  FSJSON_ASSERT(entry.pins == 0);
  leave_idle(cache, entry);
  ::close(entry.fd);
  cache.open.erase(found);
  return nullptr;
}

// A new entry for `directory`, pinned; throws std::bad_alloc with nothing changed.
CachedDirectory& add_entry(DescriptorCache& cache, const DirectoryRecord* directory, int fd) {
  FSJSON_ASSERT(fd >= 0);
  auto [place, added] = cache.open.try_emplace(directory);
  FSJSON_ASSERT(added);
  CachedDirectory& entry = place->second;
  entry.directory = directory;
  entry.generation = directory->generation;
  entry.fd = fd;
  entry.pins = 1;
  return entry;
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
    : root_path(std::move(root)), capacity(most_open) {
  // The directories kept open grow the process's descriptor table, and a
  // table that threads share grows only after a grace period of the whole
  // system, milliseconds each time, while every thread waits: it is grown
  // once here, before there are threads, to hold what the cache may keep.
  int probe = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(most_open + 64));
  if (probe >= 0) ::close(probe);
}

DescriptorCache::~DescriptorCache() {
  for (auto& [directory, entry] : open) ::close(entry.fd);
}

int open_directory(int parent_fd, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  return ::openat(parent_fd, name, follow ? flags : flags | O_NOFOLLOW);
}

void cache_adopt(DescriptorCache& cache, const DirectoryRecord* directory, int fd, bool pinned) {
  std::lock_guard lock(cache.mutex);
  if (CachedDirectory* found = find_entry(cache, directory); found != nullptr) {
    // Reached again meanwhile by another thread: keep that one. A caller
    // that keeps it pinned goes on with `fd`, which is closed here, so it
    // must be the first to open it.
    FSJSON_ASSERT(!pinned);
    ::close(fd);
    if (pinned) pin_entry(cache, *found);
    return;
  }
  try {
    CachedDirectory& entry = add_entry(cache, directory, fd);
    if (!pinned) unpin_entry(cache, entry);
  } catch (...) {
    ::close(fd);
    throw;
  }
  trim(cache);
}

int cache_pin(DescriptorCache& cache, const DirectoryRecord* directory) {
  std::lock_guard lock(cache.mutex);
  if (CachedDirectory* found = find_entry(cache, directory); found != nullptr) {
    pin_entry(cache, *found);
    return found->fd;
  }
  // The levels to open, from the nearest open ancestor (or the root) down.
  std::vector<const DirectoryRecord*> way{directory};
  const DirectoryRecord* base = directory->parent;
  CachedDirectory* held = nullptr;
  for (; base != nullptr && (held = find_entry(cache, base)) == nullptr; base = base->parent) {
    way.push_back(base);
  }
  std::reverse(way.begin(), way.end());
  // `held` is pinned while the levels below it are opened, so that adding
  // them cannot close it; `fd` is the level reached so far, a step of our own
  // to close when `owned`.
  int fd = -1;
  bool owned = false;
  if (held != nullptr) {
    pin_entry(cache, *held);
    fd = held->fd;
  }
  auto give_up = [&] {
    int saved = errno;
    if (owned) ::close(fd);
    if (held != nullptr) unpin_entry(cache, *held);
    trim(cache);
    errno = saved;
  };
  for (const DirectoryRecord* record : way) {
    int next = record->parent == nullptr ? open_level(AT_FDCWD, cache.root_path.c_str(), *record)
                                         : open_level(fd, record->node->name.c_str(), *record);
    if (next < 0) {
      give_up();
      return -1;
    }
    if (owned) ::close(fd);
    fd = next;
    owned = record != directory && !kept_on_the_way(directory->depth - record->depth);
    if (owned) continue;
    CachedDirectory* entry = nullptr;
    try {
      entry = &add_entry(cache, record, next);
    } catch (...) {
      owned = true;
      give_up();
      throw;
    }
    if (held != nullptr) unpin_entry(cache, *held);
    held = entry;
    trim(cache);
  }
  // The last level is the directory itself, kept open and pinned.
  FSJSON_ASSERT(held != nullptr && held->directory == directory && held->fd == fd);
  return fd;
}

void cache_unpin(DescriptorCache& cache, const DirectoryRecord* directory) noexcept {
  std::lock_guard lock(cache.mutex);
  auto found = cache.open.find(directory);
  // Only a directory pinned, hence held, is given back.
  FSJSON_ASSERT(found != cache.open.end());
  if (found == cache.open.end()) return;
  unpin_entry(cache, found->second);
  trim(cache);
}
