// Preloaded into fsjson by the race tests: makes one file system change at an
// exact point of the run, so a race that depends on timing happens every time.
//
//   FSJSON_RACE=fifo    the object at FSJSON_RACE_PATH is replaced by a FIFO
//                       just before fsjson opens it (its status query said regular)
//   FSJSON_RACE=shrink  the file is cut to half its size just before the
//                       first read from it (after its length was taken)
//   FSJSON_RACE=grow    three bytes are appended just before the first read
//   FSJSON_RACE=remove  the object is removed just before its status query or
//                       open, whichever comes first (after the listing of its
//                       directory named it)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool done = false;
int watched_fd = -1;

const char* race() { return std::getenv("FSJSON_RACE"); }

bool is_target(const char* path) {
  const char* target = std::getenv("FSJSON_RACE_PATH");
  return !done && race() != nullptr && target != nullptr && std::strcmp(path, target) == 0;
}

bool race_is(const char* name) { return race() != nullptr && std::strcmp(race(), name) == 0; }

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  bool target = is_target(path);
  if (target && race_is("fifo")) {
    done = true;
    ::unlink(path);
    ::mkfifo(path, 0644);
  }
  if (target && race_is("remove")) {
    done = true;
    ::unlink(path);
  }
  int fd = real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  if (target && (race_is("shrink") || race_is("grow"))) watched_fd = fd;
  return fd;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (fd == watched_fd && !done) {
    done = true;
    const char* path = std::getenv("FSJSON_RACE_PATH");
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
  return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, count, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int stat(const char* path, struct stat* status) {
  if (is_target(path) && race_is("remove")) {
    done = true;
    ::unlink(path);
  }
  return real<int (*)(const char*, struct stat*)>("stat")(path, status);
}
