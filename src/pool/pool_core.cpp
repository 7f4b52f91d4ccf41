/*
 * Hands out one batch of numbered tasks under a mutex: begin_tasks sets it, open_tasks raises how
 * many may be taken, run_task_here runs one, end_tasks clears it.
 */
#include "pool/pool_core.h"

#include <algorithm>

#include "system/invariant.h"

std::size_t take_wakes(PoolCore& core, std::size_t wanted) {
  // Wakes already counted serve this call too: wanted 5, sleeping 3, woken 1 gives 2. These tests
  // also keep the unsigned subtraction from wrapping.
  if (wanted <= core.woken || core.sleeping <= core.woken) return 0;
  std::size_t count = std::min(wanted, core.sleeping) - core.woken;
  core.woken += count;
  return count;
}

void wake_workers(PoolCore& core, std::size_t count) {
  // One at a time: a broadcast would wake workers with nothing to do.
  for (; count > 0; --count) core.work.notify_one();
}

void begin_tasks(PoolCore& core, void (*run)(void*, std::size_t, void*), void* context,
                 std::size_t count, std::size_t open) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(core.mutex);
    FSJSON_ASSERT(core.tasks.count == 0);
    FSJSON_ASSERT(open <= count);
    core.tasks = {run, context, count, 0, open};
    wake = take_wakes(core, open > 0 ? open - 1 : 0);
  }
  wake_workers(core, wake);
}

void open_tasks(PoolCore& core, std::size_t open) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(core.mutex);
    FSJSON_ASSERT(open <= core.tasks.count);
    // Within a batch the limit only grows.
    if (open <= core.tasks.open) return;
    core.tasks.open = open;
    wake = take_wakes(core, core.tasks.open - core.tasks.next);
  }
  wake_workers(core, wake);
}

bool run_task_here(PoolCore& core) {
  std::size_t index = 0;
  PoolTasks tasks;
  {
    std::lock_guard lock(core.mutex);
    if (!task_waiting(core)) return false;
    index = core.tasks.next++;
    tasks = core.tasks;
  }
  // Run from a copy with the lock released, so a long task holds up no other taker.
  tasks.run(tasks.context, index, nullptr);
  return true;
}

void end_tasks(PoolCore& core) {
  std::lock_guard lock(core.mutex);
  // Proves that every opened task was taken, not that it has finished.
  FSJSON_ASSERT(core.tasks.next == core.tasks.open);
  core.tasks = {};
}
