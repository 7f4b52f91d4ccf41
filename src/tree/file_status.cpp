/*
 * Wraps stat so that a missing object is an empty result and other failures are exceptions, and
 * translates mode bits into the standard library's file types.
 */
#include "tree/file_status.h"

#include <cerrno>
#include <system_error>

std::optional<struct stat> query_status(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return status;
  // Saved at once, because building the exception may change errno.
  int error = errno;
  // ENOTDIR counts as missing too: for "a/b" it means that "a" is not a directory.
  if (error == ENOENT || error == ENOTDIR) return std::nullopt;
  throw std::filesystem::filesystem_error("status", path,
                                          std::error_code(error, std::generic_category()));
}

std::filesystem::file_type file_type_of(const struct stat& status) {
  using std::filesystem::file_type;
  // The file type is a multi-bit field, so it is masked and compared whole; testing single bits
  // would confuse types.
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
