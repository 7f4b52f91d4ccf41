#pragma once

#include <cstddef>

// How many threads a run uses: one per CPU the process may run on (its
// affinity mask, so taskset sets it), fewer where the limit on open
// descriptors could not feed that many walks at once; at least 1.
std::size_t thread_count();
