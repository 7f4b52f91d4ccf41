#include "content/file_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

struct Descriptor {
  int fd;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens for reading the very object `located` refers to, through its entry
// in the descriptor directory. Where /proc is not mounted, opens the name
// again without blocking and keeps it only if it is the same regular file.
int open_for_reading(int located, const struct stat& status, int dir_fd, const char* name,
                     const DescriptorDirectory& descriptors) {
  if (descriptors.fd >= 0) {
    char digits[12];
    std::size_t count = 0;
    for (unsigned value = static_cast<unsigned>(located); count == 0 || value != 0; value /= 10) {
      digits[count++] = static_cast<char>('0' + value % 10);
    }
    char entry[12];
    for (std::size_t at = 0; at < count; ++at) entry[at] = digits[count - 1 - at];
    entry[count] = '\0';
    return ::openat(descriptors.fd, entry, kReadFlags);
  }
  int fd = ::openat(dir_fd, name, kReadFlags);
  if (fd < 0) return fd;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

}  // namespace

DescriptorDirectory::DescriptorDirectory(const char* path)
    : fd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DescriptorDirectory::~DescriptorDirectory() {
  if (fd >= 0) ::close(fd);
}

bool is_resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

bool reserve_content(ContentBuffer& buffer, std::int64_t size) {
  auto wanted = static_cast<std::size_t>(size);
  if (size <= 0 || wanted <= buffer.capacity) return true;
  buffer.data.reset();
  buffer.capacity = 0;
  try {
    buffer.data = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
  } catch (const std::bad_alloc&) {
    return false;
  }
  buffer.capacity = wanted;
  return true;
}

namespace {

bool same_state(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Reads [0, end) into the buffer; false when the file ends sooner or a read
// fails, with `error` set to why it failed.
bool read_all(int fd, std::uint8_t* data, std::size_t length, int& error) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, data + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

FileContent read_regular_file(int dir_fd, const char* name, ContentBuffer& buffer,
                              const DescriptorDirectory& descriptors, std::int64_t max_end) {
  FileContent content;
  Descriptor located(::openat(dir_fd, name, O_PATH | O_CLOEXEC));
  if (located.fd < 0) {
    if (is_resource_error(errno)) content.error = errno;
    return content;
  }
  if (::fstat(located.fd, &content.status) != 0 || !S_ISREG(content.status.st_mode)) {
    return content;
  }
  content.regular = true;
  Descriptor file(open_for_reading(located.fd, content.status, dir_fd, name, descriptors));
  if (file.fd < 0) {
    if (is_resource_error(errno)) {
      content.error = errno;
    } else if (!is_gone(errno)) {
      content.read_error = errno;
    }
    return content;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0) return content;
    if (end > max_end) {
      content.over_limit = true;
      return content;
    }
    if (!reserve_content(buffer, end)) {
      content.error = ENOMEM;
      return content;
    }
    auto length = static_cast<std::size_t>(end);
    int error = 0;
    bool whole = read_all(file.fd, buffer.data.get(), length, error);
    if (error != 0) {
      content.read_error = error;
      return content;
    }
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return content;
    if (same_state(content.status, after)) {
      // Unchanged: all of it, or a file that ends before its end position
      // (as pseudo-files do), which has no content to give.
      content.status = after;
      if (whole) content.bytes = std::span<const std::uint8_t>(buffer.data.get(), length);
      return content;
    }
    content.status = after;
  }
  content.changed = true;
  return content;
}
