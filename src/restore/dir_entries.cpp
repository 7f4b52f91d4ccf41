/*
 * Makes, renames, finishes and reopens entries through an open directory or the entry's own
 * descriptor, handing failures back as errno values. A new entry comes from create_entry, may be
 * renamed, then has its metadata set by finish_entry and read back by metadata_not_kept. The
 * device and inode recorded at creation are what reopen_directory later compares, so a directory
 * can be closed and found again without trusting its name.
 */
#include "restore/dir_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

mode_t format_of(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory:
      return S_IFDIR;
    case EntryKind::file:
      return S_IFREG;
    case EntryKind::fifo:
      return S_IFIFO;
  }
  return 0;
}

int open_flags(EntryKind kind) {
  int common = O_NOFOLLOW | O_CLOEXEC;
  switch (kind) {
    case EntryKind::directory:
      return common | O_RDONLY | O_DIRECTORY;
    case EntryKind::file:
      // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
      // opened.
      return common | O_WRONLY | O_CREAT | O_EXCL;
    case EntryKind::fifo:
      // Without O_NONBLOCK this open would wait until some process opened the FIFO for writing.
      return common | O_RDONLY | O_NONBLOCK;
  }
  return common;
}

}  // namespace

CreatedEntry create_entry(int dirfd, const std::string& name, EntryKind kind) {
  CreatedEntry created;
  int made = 0;
  if (kind == EntryKind::directory) made = ::mkdirat(dirfd, name.c_str(), 0700);
  if (kind == EntryKind::fifo) made = ::mkfifoat(dirfd, name.c_str(), 0600);
  // For a file nothing has been made yet, so made is still 0 and the open below creates it.
  if (made != 0) {
    created.error = errno;
    return created;
  }
  created.fd = UniqueFd(::openat(dirfd, name.c_str(), open_flags(kind), 0600));
  // A file is made by its open; the others before it.
  created.made = kind != EntryKind::file || created.fd.fd >= 0;
  if (created.fd.fd < 0) {
    created.error = errno;
    // A symbolic link put in place of what was just made.
    created.replaced = created.error == ELOOP || created.error == ENOTDIR;
    return created;
  }
  struct stat status {};
  if (::fstat(created.fd.fd, &status) != 0) {
    created.error = errno;
    created.fd = UniqueFd();
    return created;
  }
  // Checks the open descriptor, not the name, so a later swap cannot change the answer. EEXIST
  // also means a name already taken, so callers must look at replaced to tell the two apart.
  if ((status.st_mode & S_IFMT) != format_of(kind) || status.st_uid != ::geteuid()) {
    created.fd = UniqueFd();
    created.replaced = true;
    created.error = EEXIST;
  }
  created.device = status.st_dev;
  created.inode = status.st_ino;
  return created;
}

// The kernel tests for `to` and renames in one step, leaving no gap in which another process could
// create it.
int rename_entry(int dirfd, const std::string& from, const std::string& to) {
  return ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::optional<EntryFailure> finish_entry(int fd, const EntryMetadata& metadata) {
  if (metadata.owner || metadata.group) {
    // An id of -1 tells fchown to leave that one unchanged, so either can be set alone.
    uid_t owner = metadata.owner.value_or(static_cast<uid_t>(-1));
    gid_t group = metadata.group.value_or(static_cast<gid_t>(-1));
    if (::fchown(fd, owner, group) != 0) return EntryFailure{"owner", errno};
  }
  // Comes after fchown, which can clear the set-user-ID and set-group-ID bits. The descriptor
  // stays usable even when the new mode is 0.
  if (::fchmod(fd, static_cast<mode_t>(metadata.mode)) != 0) return EntryFailure{"mode", errno};
  timespec times[2] = {{static_cast<time_t>(metadata.atime), 0},
                       {static_cast<time_t>(metadata.mtime), 0}};
  if (::futimens(fd, times) != 0) return EntryFailure{"times", errno};
  return std::nullopt;
}

std::optional<std::string> metadata_not_kept(int fd, const EntryMetadata& metadata) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return "reading back what was set: " + std::string(std::strerror(errno));
  std::string differences;
  // Appends one difference, comma-separated: owner 4294967295 wanted and 0 held adds "owner
  // 4294967295 left as 0". The 64-bit parameters hold unsigned ids without turning them negative.
  auto note = [&differences](const char* what, std::int64_t wanted, std::int64_t held,
                             const char* verb) {
    if (wanted == held) return;
    if (!differences.empty()) differences += ", ";
    differences +=
        std::string(what) + " " + std::to_string(wanted) + " " + verb + " " + std::to_string(held);
  };
  note("atime", metadata.atime, status.st_atim.tv_sec, "held as");
  note("mtime", metadata.mtime, status.st_mtim.tv_sec, "held as");
  if (metadata.owner) note("owner", *metadata.owner, status.st_uid, "left as");
  if (metadata.group) note("group", *metadata.group, status.st_gid, "left as");
  if (differences.empty()) return std::nullopt;
  return differences;
}

CreatedEntry reopen_directory(int dirfd, const char* name, dev_t device, ino_t inode) {
  CreatedEntry opened;
  opened.fd = UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (opened.fd.fd < 0 || ::fstat(opened.fd.fd, &status) != 0) {
    // Saved before the descriptor is closed, since closing may change errno.
    opened.error = errno;
    opened.fd = UniqueFd();
    return opened;
  }
  opened.device = status.st_dev;
  opened.inode = status.st_ino;
  if (status.st_dev != device || status.st_ino != inode) {
    opened.fd = UniqueFd();
    opened.replaced = true;
    opened.error = EEXIST;
  }
  return opened;
}
