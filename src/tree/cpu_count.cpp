/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to 1 when the query fails.
 */
#include "tree/cpu_count.h"

#include <sched.h>

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}
