/*
 * Unshares the calling thread's descriptors, then closes the copies on either side of `kept`.
 */
#include "system/descriptor_table.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnTables = false;
#else
constexpr bool kOwnTables = true;
#endif

}  // namespace

bool own_descriptor_table(int kept) {
  if (!kOwnTables || kept < 0 || ::access("/proc/thread-self/fd", X_OK) != 0 ||
      ::unshare(CLONE_FILES) != 0) {
    return false;
  }
  auto at = static_cast<unsigned>(kept);
  // With `kept` 10, closes 3 to 9, then 11 up; at 3 or below, the first range would be empty.
  if (at > 3) (void)::close_range(3, at - 1, 0);
  (void)::close_range(std::max(at + 1, 3U), ~0U, 0);
  return true;
}
