#include "restore/staging_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "restore/node_name.h"

StagingDirectory make_staging_directory(int parent_fd) {
  StagingDirectory staging;
  // Another run, or someone else, may hold a name; a few tries find a free one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    staging.name = temporary_name();
    staging.entry = create_entry(parent_fd, staging.name, EntryKind::directory);
    if (staging.entry.error != EEXIST || staging.entry.replaced) break;
  }
  // Made but not opened (out of descriptors, say): it goes again at once.
  // One swapped for something else is not this run's to remove.
  if (staging.entry.made && staging.entry.error != 0 && !staging.entry.replaced) {
    ::unlinkat(parent_fd, staging.name.c_str(), AT_REMOVEDIR);
  }
  return staging;
}

void remove_staging_directory(int parent_fd, const StagingDirectory& staging) {
  struct stat status {};
  // The link itself is examined, not its target, so a symbolic link put under the name does not
  // match. AT_REMOVEDIR fails on a directory that still has entries, which then stays.
  if (::fstatat(parent_fd, staging.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == staging.entry.device && status.st_ino == staging.entry.inode) {
    ::unlinkat(parent_fd, staging.name.c_str(), AT_REMOVEDIR);
  }
}
