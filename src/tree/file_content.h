#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// The one buffer that every file's content is read into in turn.
struct ContentBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};

// Makes room for `size` bytes without touching them, so an unused tail
// costs no memory. Throws std::filesystem::filesystem_error naming `path`
// ("Cannot allocate memory") when the room cannot be had.
void reserve_content(ContentBuffer& buffer, std::int64_t size, const std::string& path);

struct FileContent {
  // The object was still a regular file: `status` is that of the descriptor
  // the content was read through.
  bool regular = false;
  struct stat status {};
  // The bytes from offset 0 to the end found at the open, in the buffer;
  // nothing when they could not all be read (unreadable, not positionable at
  // its end, or shrunk before the read).
  std::optional<std::span<const std::uint8_t>> bytes;
};

// Reads the regular file `name` in the directory `dir_fd`, following links.
// Nothing is opened for reading before its descriptor says it is a regular
// file, so a FIFO or device swapped in is never opened. Gone or no longer
// regular: `regular` is false. Running out of descriptors or memory is not
// the file's fault and throws std::filesystem::filesystem_error naming
// `path`, as does a buffer that cannot be grown.
FileContent read_regular_file(int dir_fd, const char* name, const std::string& path,
                              ContentBuffer& buffer);
