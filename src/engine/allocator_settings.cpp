/*
 * Tunes malloc through mallopt, whose results are ignored: a refused setting leaves the defaults
 * working.
 */
#include "engine/allocator_settings.h"

#include <malloc.h>
#include <sys/resource.h>

void set_allocator_for_threads() {
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  if (rlimit limit{}; ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    (void)::mallopt(M_ARENA_MAX, 1);
  }
}
