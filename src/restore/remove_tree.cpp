#include "restore/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "restore/dir_entries.h"
#include "system/unique_fd.h"

namespace {

// Open directories kept at once, the deepest ones, as the build keeps them.
constexpr std::size_t kOpenLevels = 32;

UniqueFd open_directory(int dirfd, const std::string& name) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirfd, name.c_str(), flags);
  if (fd < 0 && errno == EACCES) {
    // Not readable to an unprivileged owner; the change does not follow links.
    if (::fchmodat(dirfd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = ::openat(dirfd, name.c_str(), flags);
    }
  }
  return UniqueFd(fd);
}

// The names are read in full before anything is removed, so that no listing
// stays open while the next level down is removed.
int list_names(int fd, std::vector<std::string>& names) {
  int listing = ::dup(fd);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    int error = errno;
    ::close(listing);
    return error;
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  return error;
}

// One directory on the way down: its name in the one above, what of it is
// still to be removed, and its descriptor while it is among the deepest.
struct Level {
  std::string name;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> names;
};

}  // namespace

int remove_tree(int dirfd, const std::string& name) {
  int first_error = 0;
  auto note = [&first_error](int error) {
    if (first_error == 0) first_error = error;
  };
  std::vector<Level> levels;
  // The directory `name` is in: `dirfd`, or the level above, opened again
  // through ".." of the deepest level when the window closed it.
  auto parent_fd = [&levels, dirfd]() -> int {
    if (levels.size() < 2) return dirfd;
    Level& parent = levels[levels.size() - 2];
    if (parent.fd.fd < 0) {
      parent.fd = reopen_directory(levels.back().fd.fd, "..", parent.device, parent.inode).fd;
    }
    return parent.fd.fd;
  };
  // Removes `entry` of `at` when it is no directory; otherwise goes down into it.
  auto visit = [&](int at, const std::string& entry) {
    struct stat status {};
    if (::fstatat(at, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(errno);
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      if (::unlinkat(at, entry.c_str(), 0) != 0) note(errno);
      return;
    }
    Level level{entry, open_directory(at, entry), status.st_dev, status.st_ino, {}};
    if (level.fd.fd < 0) {
      note(errno);
      return;
    }
    if ((status.st_mode & 0700) != 0700) ::fchmod(level.fd.fd, 0700);
    if (int error = list_names(level.fd.fd, level.names)) note(error);
    levels.push_back(std::move(level));
    if (levels.size() > kOpenLevels) levels[levels.size() - 1 - kOpenLevels].fd = UniqueFd();
  };
  visit(dirfd, name);
  while (!levels.empty()) {
    Level& deepest = levels.back();
    if (!deepest.names.empty()) {
      std::string entry = std::move(deepest.names.back());
      deepest.names.pop_back();
      visit(deepest.fd.fd, entry);
      continue;
    }
    int above = parent_fd();
    std::string done = std::move(deepest.name);
    levels.pop_back();
    if (above < 0) {
      // Cannot get back up to remove it: the rest stays.
      note(errno != 0 ? errno : EBADF);
      return first_error;
    }
    if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }
  return first_error;
}
