// Preloaded into fsjson by the race tests: makes one file system change at an
// exact point of the run, so a race that depends on timing happens every time.
// FSJSON_RACE_PATH names the object; calls that reach it through a directory
// descriptor or a descriptor's entry in /proc are matched by the path they
// resolve to, in the calling thread's descriptor table.
//
//   FSJSON_RACE=remove     the object is removed just before the first status
//                          query or open that names it (after the listing of
//                          its directory named it)
//   FSJSON_RACE=remove-at-open   the same, at the first open only: for a
//                          regular file, after the scan and before its content
//                          is read
//   FSJSON_RACE=fifo       at the first open, the object is replaced by a FIFO
//   FSJSON_RACE=link       at the first open, the object is replaced by a
//                          symbolic link to FSJSON_RACE_TARGET
//   FSJSON_RACE=file       at the first open, the (empty) directory is replaced
//                          by a file holding "new"
//   FSJSON_RACE=shrink     the file is cut to half its size just before the
//                          first read from it (after its length was taken)
//   FSJSON_RACE=grow       three bytes are appended just before the first read
//   FSJSON_RACE=grow-always   three bytes are appended before every read
//   FSJSON_RACE=mid-write  at the first read from the file, a write of new
//                          bytes over it in place (each byte plus one) is under
//                          way: it has written the first half, and pauses
//                          there until a call that waits for a write under
//                          way (lseek for SEEK_DATA or SEEK_HOLE, as on ext4
//                          and tmpfs) lets it write the rest. The file keeps
//                          its size and modification time (the write stamped
//                          it before the open)
//   FSJSON_RACE=rewrite-same  before every read the file is written over in
//                          place with the bytes it holds, its modification time
//                          kept
//   FSJSON_RACE=fail-at-end   every read of the file at its end or past it
//                          fails with the errno FSJSON_RACE_ERRNO
//   FSJSON_RACE=fail       the first open of the object for reading fails with
//                          the errno FSJSON_RACE_ERRNO
//   FSJSON_RACE=listing-gone   the first read of the directory's listing fails
//                          with ENOENT, as for a directory removed once opened
//   FSJSON_RACE=link-at-reopen   at the second open of the object on the main
//                          thread (the scan's first, the writer's next), it is moved
//                          aside (to PATH.moved) and replaced by a symbolic link
//                          to FSJSON_RACE_TARGET
//   FSJSON_RACE=rewrite-after-read  once the first descriptor that read the
//                          file is closed (its digest taken, its status with
//                          it), the file is written over in place, each byte
//                          plus one, its modification time put back
//   FSJSON_RACE=report-reads  every open for reading of a regular file, any
//                          file, is reported on standard error as
//                          "race: read PATH" (FSJSON_RACE_PATH is not used)
//   FSJSON_RACE=bad-alloc  every allocation of FSJSON_RACE_BYTES bytes or more
//                          made by a thread other than the first throws
//                          std::bad_alloc (FSJSON_RACE_PATH is not used)
//
// FSJSON_RACE_MEMORY=N, with a race or without one (FSJSON_RACE unset): the
// machine reports N bytes of memory, which makes the tool's budget for
// content a sixteenth of that, so that a test's file is larger than the
// budget without being large.
//
// FSJSON_RACE_CTIME=SECONDS.NANOSECONDS, with a race or without one: every
// status of FSJSON_RACE_PATH taken by fstat or fstatat has that change
// time, as though the last write to it had landed in the same clock tick
// as the one before it.
//
// FSJSON_RACE_CLOCK=SECONDS, with a race or without one: CLOCK_REALTIME
// reads that second, so that runs that write it compare byte for byte.
//
// Whatever the race, an open for reading that yields a FIFO or a device is
// reported on standard error, so a test sees that it happened.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

std::atomic<bool> done = false;
std::atomic<int> opens = 0;
std::atomic<int> skipped = 0;

const char* race() { return std::getenv("FSJSON_RACE"); }
bool race_is(const char* name) { return race() != nullptr && std::strcmp(race(), name) == 0; }

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string link_of(const std::string& path) {
  char target[4096];
  ssize_t got = ::readlink(path.c_str(), target, sizeof target);
  return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

// The path a call resolves `name` to, relative to `dir_fd`.
std::string resolved(int dir_fd, const char* name) {
  std::string path = name;
  if (!path.starts_with("/")) {
    std::string base;
    if (dir_fd == AT_FDCWD) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
    } else {
      base = link_of("/proc/thread-self/fd/" + std::to_string(dir_fd));
    }
    path = base + "/" + path;
  }
  // A descriptor's entry in /proc stands for the object it refers to.
  if (path.starts_with("/proc/")) {
    std::string target = link_of(path);
    if (target.starts_with("/")) return target;
  }
  return path;
}

bool is_target(int dir_fd, const char* name) {
  const char* target = std::getenv("FSJSON_RACE_PATH");
  return !done && race() != nullptr && target != nullptr && resolved(dir_fd, name) == target;
}

void remove_object(const char* path) {
  if (::unlink(path) != 0) ::rmdir(path);
}

// Makes the one change of the run; false when another call, perhaps on
// another thread, already has.
bool claim() {
  bool expected = false;
  return done.compare_exchange_strong(expected, true);
}

// FSJSON_RACE_AFTER=N: the first N lookups of the object (status queries
// and opens) go through untouched: the scan's, to act on the document's.
bool skip_lookup() {
  const char* after = std::getenv("FSJSON_RACE_AFTER");
  return after != nullptr && skipped++ < std::atoi(after);
}

// Gives `status` the change time FSJSON_RACE_CTIME names.
void stamp_ctime(struct stat& status) {
  const char* stamp = std::getenv("FSJSON_RACE_CTIME");
  char* end = nullptr;
  status.st_ctim.tv_sec = static_cast<time_t>(std::strtoll(stamp, &end, 10));
  status.st_ctim.tv_nsec = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
}

// Acts on the object before an open of it. Returns false when the open is
// to fail instead, with errno set.
bool before_open(int dir_fd, const char* name, int flags) {
  if (!is_target(dir_fd, name)) return true;
  // FSJSON_RACE_AT_READ: only an open for reading is acted on (the one
  // after the object is located).
  if (std::getenv("FSJSON_RACE_AT_READ") != nullptr && (flags & O_PATH) != 0) return true;
  if (skip_lookup()) return true;
  const char* path = std::getenv("FSJSON_RACE_PATH");
  if (race_is("link-at-reopen")) {
    // Counted on the main thread alone, the one that walks the tree in
    // order: the scan's other threads may reach the object by its name too,
    // each in a descriptor table of its own, at any moment.
    if (::gettid() != ::getpid()) return true;
    if (++opens == 2 && claim()) {
      std::string moved = std::string(path) + ".moved";
      ::rename(path, moved.c_str());
      ::symlink(std::getenv("FSJSON_RACE_TARGET"), path);
    }
    return true;
  }
  bool reading = (flags & O_PATH) == 0;
  bool acts = race_is("remove") || race_is("remove-at-open") || race_is("fifo") ||
              race_is("link") || race_is("file") || (race_is("fail") && reading);
  if (!acts || !claim()) return true;
  if (race_is("fail")) {
    errno = std::atoi(std::getenv("FSJSON_RACE_ERRNO"));
    return false;
  }
  remove_object(path);
  if (race_is("fifo")) {
    ::mkfifo(path, 0644);
  } else if (race_is("link")) {
    ::symlink(std::getenv("FSJSON_RACE_TARGET"), path);
  } else if (race_is("file")) {
    int fd = real<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) {
      (void)::write(fd, "new", 3);
      ::close(fd);
    }
  }
  return true;
}

void after_open(int fd, int flags) {
  struct stat status {};
  if (fd < 0 || (flags & O_PATH) != 0 || ::fstat(fd, &status) != 0) return;
  if (race_is("report-reads") && S_ISREG(status.st_mode)) {
    std::fprintf(stderr, "race: read %s\n",
                 link_of("/proc/thread-self/fd/" + std::to_string(fd)).c_str());
  }
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    std::fprintf(stderr, "race: a FIFO or device was opened for reading\n");
  }
}

mode_t mode_argument(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(args, int));
  }
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (!before_open(AT_FDCWD, path, flags)) return -1;
  int fd = real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  after_open(fd, flags);
  return fd;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (!before_open(dir_fd, path, flags)) return -1;
  int fd = real<int (*)(int, const char*, int, ...)>("openat")(dir_fd, path, flags, mode);
  after_open(fd, flags);
  return fd;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  if (is_target(dir_fd, path) && !skip_lookup() && race_is("remove") && claim()) {
    remove_object(std::getenv("FSJSON_RACE_PATH"));
  }
  int result =
      real<int (*)(int, const char*, struct stat*, int)>("fstatat")(dir_fd, path, status, flags);
  const char* target = std::getenv("FSJSON_RACE_PATH");
  if (result == 0 && target != nullptr && std::getenv("FSJSON_RACE_CTIME") != nullptr &&
      resolved(dir_fd, path) == target) {
    stamp_ctime(*status);
  }
  return result;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat(int fd, struct stat* status) {
  int result = real<int (*)(int, struct stat*)>("fstat")(fd, status);
  const char* target = std::getenv("FSJSON_RACE_PATH");
  if (result == 0 && target != nullptr && std::getenv("FSJSON_RACE_CTIME") != nullptr &&
      link_of("/proc/thread-self/fd/" + std::to_string(fd)) == target) {
    stamp_ctime(*status);
  }
  return result;
}

namespace {

ssize_t real_pread(int fd, void* buffer, size_t count, off_t offset) {
  return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, count, offset);
}

// Writes bytes [from, to) of the file open as `fd` over in place, each plus
// `step`, and puts its modification time back; `to` past the end stands for
// the end.
void write_over(int fd, const char* path, unsigned char step, off_t from, off_t to) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  to = std::min(to, status.st_size);
  if (to <= from) return;
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  if (real_pread(fd, bytes.data(), bytes.size(), from) != to - from) return;
  for (char& byte : bytes) byte = static_cast<char>(static_cast<unsigned char>(byte) + step);
  int out = real<int (*)(const char*, int, ...)>("open")(path, O_WRONLY, 0);
  if (out < 0) return;
  (void)::pwrite(out, bytes.data(), bytes.size(), from);
  ::close(out);
  const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
  ::utimensat(AT_FDCWD, path, times, 0);
}

constexpr off_t kWholeFile = std::numeric_limits<off_t>::max();

// The mid-write race's write, paused halfway.
std::atomic<bool> paused = false;

bool is_target_descriptor(int fd, const char* path) {
  return path != nullptr && link_of("/proc/thread-self/fd/" + std::to_string(fd)) == path;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const char* path = std::getenv("FSJSON_RACE_PATH");
  if (race_is("fail-at-end") && is_target_descriptor(fd, path)) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && offset >= status.st_size) {
      errno = std::atoi(std::getenv("FSJSON_RACE_ERRNO"));
      return -1;
    }
  }
  bool same = race_is("rewrite-same");
  if ((same || (!done && race_is("mid-write"))) && is_target_descriptor(fd, path) &&
      (same || claim())) {
    if (same) {
      write_over(fd, path, 0, 0, kWholeFile);
    } else {
      struct stat status {};
      if (::fstat(fd, &status) == 0) {
        write_over(fd, path, 1, 0, status.st_size / 2);
        paused = true;
      }
    }
  }
  bool always = race_is("grow-always");
  if ((always || (!done && (race_is("shrink") || race_is("grow")))) && path != nullptr &&
      link_of("/proc/thread-self/fd/" + std::to_string(fd)) == path && (always || claim())) {
    if (race_is("shrink")) {
      struct stat status {};
      ::fstat(fd, &status);
      ::truncate(path, status.st_size / 2);
    } else {
      int append = real<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_APPEND, 0);
      if (append >= 0) {
        (void)::write(append, "new", 3);
        ::close(append);
      }
    }
  }
  return real_pread(fd, buffer, count, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" off_t lseek(int fd, off_t offset, int whence) {
  const char* path = std::getenv("FSJSON_RACE_PATH");
  if ((whence == SEEK_DATA || whence == SEEK_HOLE) && paused && is_target_descriptor(fd, path)) {
    struct stat status {};
    if (::fstat(fd, &status) == 0) write_over(fd, path, 1, status.st_size / 2, kWholeFile);
    paused = false;
  }
  return real<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t getdents64(int fd, void* buffer, size_t count) {
  const char* path = std::getenv("FSJSON_RACE_PATH");
  if (!done && race_is("listing-gone") && path != nullptr &&
      link_of("/proc/thread-self/fd/" + std::to_string(fd)) == path && claim()) {
    errno = ENOENT;
    return -1;
  }
  return real<ssize_t (*)(int, void*, size_t)>("getdents64")(fd, buffer, count);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int close(int fd) {
  const char* path = std::getenv("FSJSON_RACE_PATH");
  if (!done && race_is("rewrite-after-read") && (::fcntl(fd, F_GETFL) & O_PATH) == 0 &&
      is_target_descriptor(fd, path) && claim()) {
    write_over(fd, path, 1, 0, kWholeFile);
  }
  return real<int (*)(int)>("close")(fd);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  const char* fixed = std::getenv("FSJSON_RACE_CLOCK");
  if (clock == CLOCK_REALTIME && fixed != nullptr) {
    *time = {static_cast<time_t>(std::strtoll(fixed, nullptr, 10)), 0};
    return 0;
  }
  return real<int (*)(clockid_t, timespec*)>("clock_gettime")(clock, time);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" long sysconf(int name) {
  auto real_sysconf = real<long (*)(int)>("sysconf");
  const char* memory = std::getenv("FSJSON_RACE_MEMORY");
  if (name == _SC_PHYS_PAGES && memory != nullptr) {
    return static_cast<long>(std::strtoll(memory, nullptr, 10) / real_sysconf(_SC_PAGESIZE));
  }
  return real_sysconf(name);
}

namespace {

void* allocate(std::size_t size, const char* name) {
  static const bool failing = race_is("bad-alloc");
  if (failing && ::gettid() != ::getpid() &&
      size >= std::strtoull(std::getenv("FSJSON_RACE_BYTES"), nullptr, 10)) {
    throw std::bad_alloc();
  }
  return real<void* (*)(std::size_t)>(name)(size);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, "_Znwm"); }
void* operator new[](std::size_t size) { return allocate(size, "_Znam"); }
