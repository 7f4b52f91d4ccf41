#include "restore/run_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

FreeDescriptors free_descriptors(std::size_t most) {
  std::vector<int> taken;
  taken.reserve(most);
  FreeDescriptors free;
  while (taken.size() < most) {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      free.error = errno;
      break;
    }
    taken.push_back(fd);
  }
  for (int fd : taken) ::close(fd);
  free.count = taken.size();
  return free;
}

std::string too_few_descriptors(const FreeDescriptors& free, std::size_t needed) {
  std::string line = "fsjson-restore: too few file descriptors to restore a tree: ";
  rlimit limit{};
  if (free.error != EMFILE || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return line + std::strerror(free.error) + "\n";
  }
  return line + std::to_string(free.count) + " free of " + std::to_string(limit.rlim_cur) +
         " (ulimit -n), a run needs " + std::to_string(needed) + "\n";
}

std::size_t descriptors_for_run(bool document_named) {
  // The destination's directory, the signals, the wake-up, the staging
  // directory and two levels.
  constexpr std::size_t kAlways = 6;
  return document_named ? kAlways + 1 : kAlways;
}

std::optional<std::string> refuse_for_descriptors(bool document_named) {
  std::size_t needed = descriptors_for_run(document_named);
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open. Without
    // a /dev/null to open the run goes on, the number left free.
    if (::open("/dev/null", O_RDWR) < 0 && (errno == EMFILE || errno == ENFILE)) {
      return too_few_descriptors({0, errno}, needed);
    }
  }
  FreeDescriptors free = free_descriptors(needed);
  if (free.count < needed) return too_few_descriptors(free, needed);
  return std::nullopt;
}
