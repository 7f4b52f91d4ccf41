#include "content/file_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "content/checked_read.h"
#include "system/invariant.h"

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

struct WholeRead {
  int fd;
  FileContent& content;
  ContentBuffer& buffer;
  const ReadOptions& options;
  AlignedBuffer<std::uint8_t> again{};
};

std::size_t read_in_bulk(void* context, int fd, std::uint8_t* data, std::size_t length,
                         std::uint64_t offset, int& error) {
  FSJSON_ASSERT(offset == 0);
  const BulkRead& bulk = static_cast<WholeRead*>(context)->options.bulk;
  return bulk.read(bulk.context, fd, data, length, error) ? length : 0;
}

// The whole file in the buffer at once, unless it is beyond a limit.
bool first_whole_pass(void* context, std::int64_t end, bool sized, ReadPass& pass) {
  auto& read = *static_cast<WholeRead*>(context);
  const ReadOptions& options = read.options;
  if (end > options.max_end) {
    read.content.over_limit = true;
    return false;
  }
  if (end > options.stream_from) {
    // Its status now, which the file's state after it is read is held to.
    if (::fstat(read.fd, &read.content.status) != 0) return false;
    read.content.stream_end = end;
    read.content.stream.fd = read.fd;
    return false;
  }
  // One byte more than the size, so that a file that grew shows it.
  if (!reserve_content(read.buffer, end + (sized ? 1 : 0))) {
    read.content.error = ENOMEM;
    return false;
  }
  auto length = static_cast<std::size_t>(end);
  pass.buffer = read.buffer.data.get();
  pass.stretch = std::max<std::size_t>(length, 1);
  if (options.bulk.read != nullptr && length >= options.bulk.threshold) {
    pass.reader = {read_in_bulk, &read};
  }
  return true;
}

bool whole_again(void* context, ReadPass& pass) {
  auto& read = *static_cast<WholeRead*>(context);
  std::size_t stretch = std::min(static_cast<std::size_t>(pass.end), kCompareBytes);
  read.again = try_aligned_buffer<std::uint8_t>(stretch);
  if (!read.again) return false;
  pass.buffer = read.again.get();
  pass.stretch = stretch;
  pass.reader = {};
  return true;
}

// Reads the open file `fd` whose status at the open is in `content`.
void read_open_file(int fd, FileContent& content, ContentBuffer& buffer,
                    const ReadOptions& options) {
  WholeRead read{fd, content, buffer, options};
  CheckedRead checked = read_checked(fd, content.status, {first_whole_pass, whole_again, &read});
  if (content.stream.fd < 0) content.status = checked.status;
  if (checked.error != 0) {
    (is_resource_error(checked.error) ? content.error : content.read_error) = checked.error;
  }
  content.changed = checked.changed;
  if (checked.complete) {
    content.bytes =
        std::span<const std::uint8_t>(buffer.data.get(), static_cast<std::size_t>(checked.end));
  }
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
