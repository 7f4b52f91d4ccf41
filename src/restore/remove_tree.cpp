#include "restore/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "restore/unique_fd.h"

namespace {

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

}  // namespace

int remove_tree(int dirfd, const std::string& name) {
  struct stat status {};
  if (::fstatat(dirfd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  int first_error = 0;
  if (S_ISDIR(status.st_mode)) {
    UniqueFd dir = open_directory(dirfd, name);
    if (dir.fd < 0) return errno;
    if ((status.st_mode & 0700) != 0700) ::fchmod(dir.fd, 0700);
    std::vector<std::string> names;
    first_error = list_names(dir.fd, names);
    for (const std::string& child : names) {
      int error = remove_tree(dir.fd, child);
      if (first_error == 0) first_error = error;
    }
  }
  if (::unlinkat(dirfd, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      first_error == 0) {
    first_error = errno;
  }
  return first_error;
}
