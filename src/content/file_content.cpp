#include "content/file_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  buffer.data = try_aligned_buffer<std::uint8_t>(wanted);
  if (!buffer.data) return false;
  buffer.capacity = wanted;
  return true;
}

std::size_t read_range(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset,
                       int& error, std::size_t enough) {
  std::size_t done = 0;
  while (done < length && done < enough) {
    ssize_t got = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

timespec read_start_time() {
  // Coarse is sound: it is the clock the kernel stamps with (or stamps
  // later than, with fine-grained stamps), read without a system call.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return timespec{};
  return now;
}

namespace {

// Whether `stamp` is no older than `read_start` less the margin for it.
bool stamped_since(const timespec& stamp, const timespec& read_start) {
  constexpr time_t kUnderWay = 1;
  constexpr time_t kWholeSeconds = 2;
  time_t seconds = read_start.tv_sec - kUnderWay - (stamp.tv_nsec == 0 ? kWholeSeconds : 0);
  return stamp.tv_sec > seconds || (stamp.tv_sec == seconds && stamp.tv_nsec >= read_start.tv_nsec);
}

}  // namespace

bool may_be_mid_write(const struct stat& after, const timespec& read_start) {
  // The change time too: a write that puts the modification time back
  // cannot put it back.
  return stamped_since(after.st_mtim, read_start) || stamped_since(after.st_ctim, read_start);
}

bool same_state(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

namespace {

// The second read of a file that may be mid-write goes through this much
// at a time, so that it takes no more memory than that.
constexpr std::size_t kCompareBytes = std::size_t{64} << 10;

// Whether [0, length) of `fd` reads again as `data`, all of it.
bool reads_the_same(int fd, const std::uint8_t* data, std::size_t length, int& error) {
  AlignedBuffer<std::uint8_t> again =
      try_aligned_buffer<std::uint8_t>(std::min(length, kCompareBytes));
  if (!again) {
    error = ENOMEM;
    return false;
  }
  for (std::size_t done = 0; done < length;) {
    std::size_t part = std::min(length - done, kCompareBytes);
    if (read_range(fd, again.get(), part, done, error) != part ||
        std::memcmp(again.get(), data + done, part) != 0) {
      return false;
    }
    done += part;
  }
  return true;
}

}  // namespace

namespace {

// Whether the file has a byte at `end`: it grew past the end it was read to.
bool grew_past(int fd, std::int64_t end, int& error) {
  std::uint8_t byte = 0;
  for (;;) {
    ssize_t got = ::pread(fd, &byte, 1, static_cast<off_t>(end));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    return got > 0;
  }
}

// Reads the open file `fd` whose status at the open is in `content`.
void read_open_file(int fd, FileContent& content, ContentBuffer& buffer,
                    const ReadOptions& options) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A size above 0 is where the file ends, unless it grew since: then, as
    // for files of size 0 (pseudo-files), the end is asked for.
    std::int64_t end = content.status.st_size;
    bool known = end > 0;
    for (;;) {
      timespec started = read_start_time();
      if (!known) end = ::lseek(fd, 0, SEEK_END);
      if (end < 0) return;
      if (end > options.max_end) {
        content.over_limit = true;
        return;
      }
      if (end > options.stream_from) {
        // Its status now, which the file's state after it is read is held to.
        if (::fstat(fd, &content.status) != 0) return;
        content.stream_end = end;
        content.stream.fd = fd;
        return;
      }
      if (!reserve_content(buffer, end + (known ? 1 : 0))) {
        content.error = ENOMEM;
        return;
      }
      auto length = static_cast<std::size_t>(end);
      int error = 0;
      bool bulk = options.bulk.read != nullptr && length >= options.bulk.threshold;
      std::int64_t got = 0;
      if (bulk) {
        got =
            options.bulk.read(options.bulk.context, fd, buffer.data.get(), length, error) ? end : 0;
        if (error == 0 && known && got == end && grew_past(fd, end, error)) got = end + 1;
      } else {
        // One byte more than the size, so that a file that grew shows it.
        // A file read up to its size and one byte more ends there: no read
        // more to find that out.
        got = static_cast<std::int64_t>(read_range(fd, buffer.data.get(), length + (known ? 1 : 0),
                                                   0, error, known ? length : length + 1));
      }
      if (error != 0) {
        // A reader in parts may have run out of descriptors or memory.
        (is_resource_error(error) ? content.error : content.read_error) = error;
        return;
      }
      if (known && got > end) {
        known = false;
        continue;
      }
      struct stat after {};
      if (::fstat(fd, &after) != 0) return;
      if (same_state(content.status, after)) {
        // Unchanged: all of it, or a file that ends before its end position
        // (as pseudo-files do), which has no content to give.
        content.status = after;
        if (got != end) return;
        if (length > 0 && may_be_mid_write(after, started)) {
          // Perhaps torn by a write under way: kept only if a second read
          // finds the same bytes and the status did not move meanwhile.
          // Where a write holds the file locked while it copies (ext4,
          // tmpfs), asking for its data waits for a write under way to end,
          // so that a writer paused across both reads cannot make them
          // agree on bytes it tore.
          (void)::lseek(fd, 0, SEEK_DATA);
          bool same = reads_the_same(fd, buffer.data.get(), length, error);
          if (error != 0) {
            (is_resource_error(error) ? content.error : content.read_error) = error;
            return;
          }
          struct stat again {};
          if (::fstat(fd, &again) != 0) return;
          content.status = again;
          if (!same || !same_state(after, again)) {
            content.changed = true;
            return;
          }
        }
        content.bytes = std::span<const std::uint8_t>(buffer.data.get(), length);
        return;
      }
      content.status = after;
      break;
    }
  }
  content.changed = true;
}

}  // namespace

OpenedFile open_located_file(int located_fd, const struct stat& status, int dir_fd,
                             const char* name, const DescriptorDirectory& descriptors) {
  OpenedFile opened;
  opened.status = status;
  opened.regular = true;
  Descriptor located(located_fd);
  opened.fd = UniqueFd(open_for_reading(located.fd, status, dir_fd, name, descriptors));
  if (opened.fd.fd < 0) {
    if (is_resource_error(errno)) {
      opened.error = errno;
    } else if (!is_gone(errno)) {
      opened.read_error = errno;
    }
  }
  // The located descriptor is closed now, the opened one by the caller: two
  // closes take less time than one close_range of the pair (0.3 us a file
  // on a 6.18 kernel).
  return opened;
}

OpenedFile open_regular_file(int dir_fd, const char* name, const DescriptorDirectory& descriptors,
                             bool follow_links) {
  OpenedFile opened;
  int located =
      ::openat(dir_fd, name, follow_links ? O_PATH | O_CLOEXEC : O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (located < 0) {
    if (is_resource_error(errno)) opened.error = errno;
    return opened;
  }
  struct stat status {};
  if (::fstat(located, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(located);
    return opened;
  }
  return open_located_file(located, status, dir_fd, name, descriptors);
}

namespace {

FileContent read_opened_file(OpenedFile opened, ContentBuffer& buffer, const ReadOptions& options) {
  FileContent content;
  content.status = opened.status;
  content.regular = opened.regular;
  content.error = opened.error;
  content.read_error = opened.read_error;
  if (opened.fd.fd < 0) return content;
  read_open_file(opened.fd.fd, content, buffer, options);
  if (content.stream.fd == opened.fd.fd) opened.fd.fd = -1;  // the caller's now
  return content;
}

}  // namespace

FileContent read_located_file(int located_fd, const struct stat& status, int dir_fd,
                              const char* name, ContentBuffer& buffer,
                              const DescriptorDirectory& descriptors, const ReadOptions& options) {
  return read_opened_file(open_located_file(located_fd, status, dir_fd, name, descriptors), buffer,
                          options);
}

FileContent read_regular_file(int dir_fd, const char* name, ContentBuffer& buffer,
                              const DescriptorDirectory& descriptors, const ReadOptions& options) {
  return read_opened_file(open_regular_file(dir_fd, name, descriptors, options.follow_links),
                          buffer, options);
}
