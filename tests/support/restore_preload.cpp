// Preloaded into fsjson-restore by the safety tests: plants a symbolic link
// at the exact name the restore creates its staging directory under, in the
// destination's parent (FSJSON_PLANT_DIR), pointing at FSJSON_PLANT_TARGET,
// or swaps the staging directory just before the tree leaves it.
//
//   FSJSON_PLANT=before  the link is there before the entry is made
//   FSJSON_PLANT=after   the new entry is moved aside (to "moved-away") and
//                        the link put in its place just after it is made
//   FSJSON_PLANT=rename  just before the tree is renamed into the parent, the
//                        staging directory is moved aside (to "moved-away")
//                        and a look-alike put in its place, holding a tree of
//                        the same name: a directory with a file "f", or a
//                        file, holding "fake"
//
// Independently, FSJSON_RAISE=SIGNAL FSJSON_RAISE_AT=N raise that signal in
// the process just after its Nth mkdirat.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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

void write_fake(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, "fake", 4);
    ::close(fd);
  }
}

// The tree being renamed is `tree` in the staging directory `staging_fd`.
void swap_staging(int staging_fd, int parent_fd, const char* tree) {
  done = true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", staging_fd);
  char path[4096];
  ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const char* name = std::strrchr(path, '/') + 1;
  struct stat real_tree {};
  bool directory = ::fstatat(staging_fd, tree, &real_tree, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(real_tree.st_mode);
  ::renameat(parent_fd, name, parent_fd, "moved-away");
  ::mkdirat(parent_fd, name, 0755);
  int fake = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY);
  if (fake < 0) return;
  if (directory) {
    ::mkdirat(fake, tree, 0755);
    int fake_tree = ::openat(fake, tree, O_RDONLY | O_DIRECTORY);
    if (fake_tree >= 0) {
      write_fake(fake_tree, "f");
      ::close(fake_tree);
    }
  } else {
    write_fake(fake, tree);
  }
  ::close(fake);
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

namespace {

int directories_made = 0;

void raise_when_due() {
  const char* signal = std::getenv("FSJSON_RAISE");
  const char* at = std::getenv("FSJSON_RAISE_AT");
  if (signal != nullptr && at != nullptr && ++directories_made == std::atoi(at)) {
    ::kill(::getpid(), std::atoi(signal));  // to the process, as from outside
  }
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  bool watched = in_plant_dir(dirfd);
  if (watched && plant_is("before")) plant(dirfd, path);
  int made = real<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
  if (watched && made == 0 && plant_is("after")) swap_for_link(dirfd, path);
  raise_when_due();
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

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned flags) {
  if (plant_is("rename") && in_plant_dir(newdirfd)) swap_staging(olddirfd, newdirfd, oldpath);
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
      olddirfd, oldpath, newdirfd, newpath, flags);
}
