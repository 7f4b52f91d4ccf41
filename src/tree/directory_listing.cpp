#include "tree/directory_listing.h"

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

std::vector<DirectoryEntry> list_directory(int fd, const std::string& path) {
  // getdents64 on the descriptor itself: no DIR stream to allocate, and the
  // descriptor stays the caller's.
  alignas(dirent64) char buffer[32768];
  std::vector<DirectoryEntry> entries;
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::filesystem::filesystem_error("list", path,
                                              std::error_code(errno, std::generic_category()));
    }
    if (got == 0) return entries;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      dirent64 entry{};
      // The records are packed by length; copy the fixed part to read it aligned.
      std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
      const char* name = buffer + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back({name, entry.d_type});
    }
  }
}
