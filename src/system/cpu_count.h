#pragma once

#include <cstddef>

// The CPUs this process may run on (its affinity, as taskset sets it); 1
// when that cannot be read.
std::size_t cpu_count();

// Whether it may run on one CPU only: a thread of its own would only take
// turns with the caller.
inline bool runs_on_one_cpu() { return cpu_count() == 1; }
