#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A file opened for reading, with the status of the open descriptor.
struct OpenFile {
  int fd = -1;
  struct stat status {};
  explicit OpenFile(int opened) : fd(opened) {}
  OpenFile(OpenFile&& other) noexcept : fd(other.fd), status(other.status) { other.fd = -1; }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();
};

// Opens `path` for reading without blocking (a FIFO or device swapped in
// cannot stall the open) and queries the status of the descriptor. Nothing
// when either fails.
std::optional<OpenFile> open_file(const std::string& path);

// The content of a file opened by open_file: the bytes from offset 0 to the
// end position found now. Nothing when it is not a regular file, cannot be
// positioned at its end, or shrank so that those bytes cannot all be read.
// Throws std::filesystem::filesystem_error, naming `path`, when the buffer
// cannot be allocated.
std::optional<std::vector<std::uint8_t>> read_content(const OpenFile& file,
                                                      const std::string& path);

// open_file and read_content in one: nothing as well when the open fails.
std::optional<std::vector<std::uint8_t>> read_content(const std::string& path);
