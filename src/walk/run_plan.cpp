#include "walk/run_plan.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include "system/cpu_count.h"

namespace {

// One thread for every so many descriptors: each walks, reads and reaches
// directories again with a few of its own, and the cache needs room beyond.
constexpr std::size_t kDescriptorsPerThread = 128;
// Outside the cache, beyond those open at the start: the descriptor
// directory in /proc, and one for a moment (the pipe size, which does
// without it).
constexpr std::size_t kFixedDescriptors = 2;
// Each thread's own at any moment: a file located and opened for reading
// (its directory is in the cache), a directory opened before the cache
// takes it, or a step on the way back to one beside the one just added.
constexpr std::size_t kPerThread = 3;
// The fewest directories the cache must hold for a thread to walk and to
// reach a directory again from a kept ancestor.
constexpr std::size_t kMinCache = 4;
// A larger cache gains nothing: the walk comes back to few directories.
constexpr std::size_t kMaxCache = 1024;

// Descriptors open now: the standard streams, and any the caller left open.
std::size_t open_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
  ::closedir(listing);
  return count - 1;  // the listing's own
}

}  // namespace

RunPlan plan_run() {
  RunPlan plan;
  std::size_t cpus = cpu_count();
  rlimit limit{};
  plan.limit = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    plan.limit = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, plan.limit));
  }
  plan.open = open_descriptors();
  // Threads share what the descriptors inherited beside the standard
  // streams leave, so that a run with many of them open starts on fewer
  // threads rather than failing where one thread would not.
  std::size_t inherited = plan.open > 3 ? plan.open - 3 : 0;
  std::size_t free = plan.limit - std::min(inherited, plan.limit);
  plan.threads = std::clamp<std::size_t>(free / kDescriptorsPerThread, 1, cpus);
  std::size_t used = plan.open + kFixedDescriptors + kPerThread * plan.threads;
  plan.cache_capacity = plan.limit > used ? std::min(plan.limit - used, kMaxCache) : 0;
  return plan;
}

std::string descriptor_shortage(const RunPlan& plan) {
  if (plan.limit < kMinDescriptors) {
    return "the limit is " + std::to_string(plan.limit) + ", at least " +
           std::to_string(kMinDescriptors) + " are needed";
  }
  if (plan.cache_capacity < kMinCache) {
    return std::to_string(plan.open) + " of the limit of " + std::to_string(plan.limit) +
           " are open already";
  }
  return {};
}
