// Preloaded into fsjson-restore by the safety tests: plants a symbolic link
// at the exact name the restore creates its temporary tree under, in the
// destination's parent (FSJSON_PLANT_DIR), pointing at FSJSON_PLANT_TARGET.
//
//   FSJSON_PLANT=before  the link is there before the entry is made
//   FSJSON_PLANT=after   the new entry is moved aside (to "moved-away") and
//                        the link put in its place just after it is made
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool done = false;

bool plant_is(const char* name) {
  const char* plant = std::getenv("FSJSON_PLANT");
  return plant != nullptr && std::strcmp(plant, name) == 0;
}

bool in_plant_dir(int dirfd) {
  const char* dir = std::getenv("FSJSON_PLANT_DIR");
  struct stat watched {};
  struct stat given {};
  return !done && dir != nullptr && ::stat(dir, &watched) == 0 && ::fstat(dirfd, &given) == 0 &&
         watched.st_dev == given.st_dev && watched.st_ino == given.st_ino;
}

void plant(int dirfd, const char* name) {
  done = true;
  ::symlinkat(std::getenv("FSJSON_PLANT_TARGET"), dirfd, name);
}

void swap_for_link(int dirfd, const char* name) {
  ::renameat(dirfd, name, dirfd, "moved-away");
  plant(dirfd, name);
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int planted_openat(const char* real_name, int dirfd, const char* path, int flags, mode_t mode) {
  bool watched = (flags & O_CREAT) != 0 && in_plant_dir(dirfd);
  if (watched && plant_is("before")) plant(dirfd, path);
  int fd = real<int (*)(int, const char*, int, ...)>(real_name)(dirfd, path, flags, mode);
  if (watched && fd >= 0 && plant_is("after")) swap_for_link(dirfd, path);
  return fd;
}

mode_t mode_argument(int flags, va_list args) {
  bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  bool watched = in_plant_dir(dirfd);
  if (watched && plant_is("before")) plant(dirfd, path);
  int made = real<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
  if (watched && made == 0 && plant_is("after")) swap_for_link(dirfd, path);
  return made;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return planted_openat("openat", dirfd, path, flags, mode);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return planted_openat("openat64", dirfd, path, flags, mode);
}
