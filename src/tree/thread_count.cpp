#include "tree/thread_count.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

// Descriptors one thread's walk may hold at a great depth: the directory
// chain's kept levels, a few files, and a share of the read-ahead's.
constexpr rlim_t kDescriptorsPerThread = 128;

}  // namespace

std::size_t thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    auto fed = static_cast<std::size_t>(limit.rlim_cur / kDescriptorsPerThread);
    cpus = std::min(cpus, std::max<std::size_t>(fed, 1));
  }
  return cpus;
}
