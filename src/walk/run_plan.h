#pragma once

#include <cstddef>
#include <string>

// How a run shares out what the process may hold: threads and descriptors,
// decided once from the CPU affinity and the limit on open descriptors, so
// that every layer sizes itself from the same figures.
struct RunPlan {
  std::size_t limit = 0;    // the soft limit on open descriptors (capped)
  std::size_t open = 0;     // open when the run started: the standard streams and any inherited
  std::size_t threads = 1;  // one per CPU the process may run on, at least 1
  // Directory descriptors the cache may keep open at once; the rest of the
  // limit is left to the standard streams, the files being read and the
  // steps of reaching a directory again.
  std::size_t cache_capacity = 0;
};

// Below this many descriptors (with only the standard streams open) the
// walk cannot keep the few it needs.
inline constexpr std::size_t kMinDescriptors = 16;

// The plan for this process.
RunPlan plan_run();

// Why the run cannot go on with this plan, or empty when it can.
std::string descriptor_shortage(const RunPlan& plan);
