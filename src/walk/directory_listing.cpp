#include "walk/directory_listing.h"

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

int list_directory(int fd, ListingBuffer& buffer, std::vector<DirectoryEntry>& entries) {
  // getdents64 on the descriptor itself: no DIR stream to allocate, and the
  // descriptor stays the caller's.
  char* bytes = buffer.bytes.data();
  for (;;) {
    ssize_t got = ::getdents64(fd, bytes, buffer.bytes.size());
    if (got < 0 && errno == EINTR) continue;
    // Removed after it was opened: an empty directory, the only kind that
    // can be, lists nothing more.
    if (got < 0 && errno == ENOENT) return 0;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      dirent64 entry{};
      // The records are packed by length; copy the fixed part to read it aligned.
      std::memcpy(&entry, bytes + at, offsetof(dirent64, d_name));
      const char* name = bytes + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back({name, entry.d_type});
    }
  }
}
