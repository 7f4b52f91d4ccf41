/*
 * Reads a whole regular file into a shared buffer in two steps: the name is first resolved to an
 * O_PATH descriptor, and only when its status says regular file is that same object opened for
 * reading. The result separates three cases: not regular, regular but not fully readable, and
 * read. Shortage of descriptors or memory throws instead. The bytes returned are a view into the
 * caller's buffer, so they last only until that buffer is filled or grown again.
 */
#include "tree/file_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>

#include "tree/file_status.h"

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

// The process, not the file, ran out of something: the run cannot go on.
bool is_resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// O_NONBLOCK matters for the fallback that opens by name: a FIFO found there must not stall the
// open.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens for reading the very object `located` refers to, through its entry
// in /proc/self/fd. Where /proc is not mounted, opens the name again without
// blocking and keeps it only if it is the same regular file.
int open_for_reading(int located, const struct stat& status, int dir_fd, const char* name) {
  char proc_path[32] = "/proc/self/fd/";
  std::size_t at = std::string_view(proc_path).size();
  char digits[12];
  std::size_t count = 0;
  // Builds the digits last first, and the `count == 0` test makes descriptor 0 give one digit. For
  // 47, `digits` holds '7', '4' and the path ends in "/47". It is done by hand in fixed arrays, so
  // nothing is allocated.
  for (unsigned value = static_cast<unsigned>(located); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  while (count > 0) proc_path[at++] = digits[--count];
  proc_path[at] = '\0';
  int fd = ::open(proc_path, kReadFlags);
  // Only ENOENT leads to the fallback. Other failures, such as EACCES or EMFILE, are final and go
  // back with errno intact.
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::openat(dir_fd, name, kReadFlags);
  if (fd < 0) return fd;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    // Set after the close, which may change errno. A different object under the name is thus
    // reported like a missing one.
    errno = ENOENT;
    return -1;
  }
  return fd;
}

}  // namespace

void reserve_content(ContentBuffer& buffer, std::int64_t size, const std::string& path) {
  auto wanted = static_cast<std::size_t>(size);
  if (size <= 0 || wanted <= buffer.capacity) return;
  // The old buffer goes first, so the two never exist together, and a capacity of 0 keeps the pair
  // consistent if the allocation throws. The old content is lost, not copied.
  buffer.data.reset();
  buffer.capacity = 0;
  try {
    buffer.data = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
  } catch (const std::bad_alloc&) {
    throw_file_error("read", path, ENOMEM);
  }
  buffer.capacity = wanted;
}

FileContent read_regular_file(int dir_fd, const char* name, const std::string& path,
                              ContentBuffer& buffer) {
  FileContent content;
  // O_PATH only locates the object, so no device or FIFO is opened by this step.
  Descriptor located(::openat(dir_fd, name, O_PATH | O_CLOEXEC));
  if (located.fd < 0) {
    if (is_resource_error(errno)) throw_file_error("open", path, errno);
    return content;
  }
  if (::fstat(located.fd, &content.status) != 0 || !S_ISREG(content.status.st_mode)) {
    return content;
  }
  content.regular = true;
  Descriptor file(open_for_reading(located.fd, content.status, dir_fd, name));
  if (file.fd < 0) {
    if (is_resource_error(errno)) throw_file_error("open", path, errno);
    return content;
  }
  // The length is fixed here. Bytes appended later are not read, while a file that gets shorter
  // ends the loop below early and leaves `bytes` unset.
  off_t end = ::lseek(file.fd, 0, SEEK_END);
  if (end < 0) return content;
  reserve_content(buffer, end, path);
  auto length = static_cast<std::size_t>(end);
  std::size_t done = 0;
  while (done < length) {
    ssize_t got =
        ::pread(file.fd, buffer.data.get() + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return content;  // a read error, or the file shrank
    done += static_cast<std::size_t>(got);
  }
  // An empty file gets here without a read and yields an empty span, which differs from no value
  // at all.
  content.bytes = std::span<const std::uint8_t>(buffer.data.get(), length);
  return content;
}
