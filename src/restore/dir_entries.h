#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "system/unique_fd.h"

// Every entry is made and changed relative to an open directory, by name in
// that directory only: nothing follows a symbolic link or replaces what is
// already there.
enum class EntryKind : std::uint8_t { directory, file, fifo };

struct CreatedEntry {
  UniqueFd fd;       // open on the new entry when error == 0
  dev_t device = 0;  // and the entry's identity, to know it again when reopened
  ino_t inode = 0;
  int error = 0;          // errno of the failed step, EEXIST when the name is taken
  bool replaced = false;  // what was opened is not what was made: swapped by someone else
};

// Makes a new, private entry (0700 directory, 0600 file or FIFO) and opens
// it: a directory for adding entries, a file for writing, a FIFO without
// blocking. Whatever is opened is checked to be of the kind made and owned
// by this process.
CreatedEntry create_entry(int dirfd, const std::string& name, EntryKind kind);

// Renames within one directory; fails with EEXIST rather than replace `to`.
int rename_entry(int dirfd, const std::string& from, const std::string& to);

struct EntryMetadata {
  std::uint32_t mode = 0;  // permission bits
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::optional<uid_t> owner;  // set only when asked for
  std::optional<gid_t> group;
};

struct EntryFailure {
  const char* step;  // what was being set: "owner", "mode" or "times"
  int error;
};

// Sets owner and group (when given), then the permission bits, then the
// times, through the entry's descriptor.
std::optional<EntryFailure> finish_entry(int fd, const EntryMetadata& metadata);

// What the file system holds other than was set, read back: times it
// cannot represent (it clamps them without an error) and owners fchown
// leaves as they were (4294967295 means "unchanged" to it). Nothing when
// all was kept; otherwise a description such as "mtime 99999999999 held as
// 15032385535".
std::optional<std::string> metadata_not_kept(int fd, const EntryMetadata& metadata);

// Opens the directory `name` in `dirfd` again (".." for the parent of the
// directory `dirfd` is), only if it is still the one with this identity.
CreatedEntry reopen_directory(int dirfd, const char* name, dev_t device, ino_t inode);
