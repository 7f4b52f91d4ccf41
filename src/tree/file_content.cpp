#include "tree/file_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::optional<OpenFile> open_file(const std::string& path) {
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0 || ::fstat(file.fd, &file.status) != 0) return std::nullopt;
  return file;
}

std::optional<std::vector<std::uint8_t>> read_content(const OpenFile& file,
                                                      const std::string& path) {
  if (!S_ISREG(file.status.st_mode)) return std::nullopt;
  off_t end = ::lseek(file.fd, 0, SEEK_END);
  if (end < 0) return std::nullopt;

  std::vector<std::uint8_t> bytes;
  auto out_of_memory = [&path] {
    return std::filesystem::filesystem_error("read", path,
                                             std::make_error_code(std::errc::not_enough_memory));
  };
  try {
    bytes.resize(static_cast<std::size_t>(end));
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  } catch (const std::length_error&) {
    throw out_of_memory();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got =
        ::pread(file.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // a read error, or the file shrank
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> read_content(const std::string& path) {
  std::optional<OpenFile> file = open_file(path);
  if (!file) return std::nullopt;
  return read_content(*file, path);
}
