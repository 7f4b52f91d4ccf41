/*
 * Caps a thread count by the address space still unmapped under RLIMIT_AS.
 */
#include "engine/thread_room.h"

#include <sys/resource.h>

#include <algorithm>

#include "document/read_ahead.h"

std::size_t threads_in_room(std::size_t threads) {
  rlimit limit{};
  if (threads <= 1 || ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return threads;
  }
  auto space = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t mapped = mapped_bytes(space);
  // Unsigned: were more mapped than the limit, the difference would wrap to a huge room.
  std::size_t room = space > mapped ? space - mapped : 0;
  return std::min(threads, 1 + room / kThreadsShare / kThreadBytes);
}
