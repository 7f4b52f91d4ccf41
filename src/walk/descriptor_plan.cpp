#include "walk/descriptor_plan.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

// One thread for every so many descriptors: each walks, reads and reaches
// directories again with a few of its own, and the cache needs room beyond.
constexpr std::size_t kDescriptorsPerThread = 128;
// Outside the cache: the standard streams, the descriptor directory in
// /proc, a file opened for a moment (the pipe size), and some slack.
constexpr std::size_t kFixedDescriptors = 7;
// Each thread's own: a file located and opened for reading, a directory
// opened before the cache takes it, and a step on the way back to one.
constexpr std::size_t kPerThread = 4;
// A larger cache gains nothing: the walk comes back to few directories.
constexpr std::size_t kMaxCache = 1024;

}  // namespace

DescriptorPlan plan_descriptors() {
  DescriptorPlan plan;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  rlimit limit{};
  plan.limit = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    plan.limit = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, plan.limit));
  }
  plan.threads = std::clamp<std::size_t>(plan.limit / kDescriptorsPerThread, 1, cpus);
  std::size_t used = kFixedDescriptors + kPerThread * plan.threads;
  plan.cache_capacity = plan.limit > used ? std::min(plan.limit - used, kMaxCache) : 0;
  return plan;
}
