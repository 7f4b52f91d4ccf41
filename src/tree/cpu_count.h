#pragma once

#include <cstddef>

// The number of CPUs this process may run on (its affinity mask, so taskset
// sets it); at least 1.
std::size_t usable_cpus();
