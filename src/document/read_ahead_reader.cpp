/*
 * Turns a directory record into a descriptor that files can be opened under. The pin is made
 * first, and a reader with its own table then reopens it there, keeping that descriptor while
 * items stay in one directory. Lack of descriptors or memory is reported as an error; other
 * failures mark the directory gone.
 */
#include "document/read_ahead_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "content/file_content.h"

AheadDirectory pin_directory(DescriptorCache& cache, const DirectoryRecord* directory) {
  AheadDirectory reached;
  if (directory == nullptr) {
    reached.fd = AT_FDCWD;
    return reached;
  }
  reached.fd = cache_pin(cache, directory);
  if (reached.fd >= 0) {
    reached.pinned = true;
  } else if (is_resource_error(errno)) {
    reached.reach_error = errno;
  } else {
    reached.gone = true;
  }
  return reached;
}

ReaderTable::~ReaderTable() {
  if (directory_fd >= 0) ::close(directory_fd);
}

int reach_directory(const DescriptorDirectory& shared, const DirectoryRecord* directory,
                    const AheadDirectory& reached, ReaderTable* table) {
  if (table == nullptr || directory == nullptr) return reached.fd;
  // The generation is compared too, since a record at the same address may have been put to
  // another use.
  if (table->directory != directory || table->generation != directory->generation) {
    if (table->directory_fd >= 0) ::close(table->directory_fd);
    // Cleared first, so that a failed open leaves no match for the next call.
    table->directory = nullptr;
    std::string entry = std::to_string(reached.fd);
    table->directory_fd = ::openat(shared.fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table->directory_fd < 0) return -1;
    table->directory = directory;
    table->generation = directory->generation;
  }
  return table->directory_fd;
}

bool reach_for_reading(const DescriptorDirectory& shared, const DirectoryRecord* directory,
                       AheadDirectory& reached, ReaderTable* table, int& dir_fd, int& error) {
  if (reached.gone || reached.reach_error != 0) return false;
  dir_fd = reach_directory(shared, directory, reached, table);
  // AT_FDCWD is negative too, yet valid: the root's.
  if (dir_fd < 0 && dir_fd != AT_FDCWD) {
    if (is_resource_error(errno)) error = errno;
    reached.gone = error == 0;
    return false;
  }
  return true;
}
