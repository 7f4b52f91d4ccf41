/*
 * Counts the CPUs set in the calling thread's affinity mask.
 */
#include "system/cpu_count.h"

#include <sched.h>

std::size_t cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) <= 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}
