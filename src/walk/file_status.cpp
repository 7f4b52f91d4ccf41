/*
 * Turns what stat calls and errno report into the tree's own terms: a node's type, its metadata,
 * or an exception that carries the path.
 */
#include "walk/file_status.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

// ENOTDIR counts as well: when a component of the path is no longer a directory, nothing can exist
// below it.
bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

void throw_file_error(const char* what, const std::string& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

std::filesystem::file_type file_type_of(const struct stat& status) {
  using std::filesystem::file_type;
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
      return file_type::regular;
    case S_IFDIR:
      return file_type::directory;
    case S_IFLNK:
      return file_type::symlink;
    case S_IFBLK:
      return file_type::block;
    case S_IFCHR:
      return file_type::character;
    case S_IFIFO:
      return file_type::fifo;
    case S_IFSOCK:
      return file_type::socket;
    default:
      return file_type::unknown;
  }
}

Metadata metadata_of(const struct stat& status) {
  Metadata meta;
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file type, so
  // 0100644 becomes 0644.
  meta.mode = status.st_mode & 07777u;
  meta.owner = status.st_uid;
  meta.group = status.st_gid;
  meta.mtime = status.st_mtim.tv_sec;
  meta.ctime = status.st_ctim.tv_sec;
  meta.atime = status.st_atim.tv_sec;
  meta.size = status.st_size;
  return meta;
}
