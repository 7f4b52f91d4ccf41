#include "pool/pool_core.h"

#include <algorithm>

#include "system/invariant.h"

void wake_workers(PoolCore& core, std::size_t count) {
  // One at a time: a broadcast would wake workers with nothing to do.
  for (std::size_t woken = 0; woken < count; ++woken) core.work.notify_one();
}

namespace {

// Under the lock: the workers to wake when tasks from `from` to the band's
// `open` can be taken. The caller runs tasks too, so one fewer.
std::size_t wanted_for_tasks(const PoolCore& core, std::size_t from) {
  std::size_t opened = core.tasks.open > from ? core.tasks.open - from : 0;
  return std::min(core.sleeping, opened > 0 ? opened - 1 : 0);
}

}  // namespace

void begin_tasks(PoolCore& core, void (*run)(void*, std::size_t, void*), void* context,
                 std::size_t count, std::size_t open) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(core.mutex);
    FSJSON_ASSERT(core.tasks.count == 0);
    FSJSON_ASSERT(open <= count);
    core.tasks = {run, context, count, 0, open};
    wake = wanted_for_tasks(core, 0);
  }
  wake_workers(core, wake);
}

void open_tasks(PoolCore& core, std::size_t open) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(core.mutex);
    FSJSON_ASSERT(open <= core.tasks.count);
    if (open <= core.tasks.open) return;
    // A worker already awake takes the new tasks: none is woken for them.
    std::size_t before = core.tasks.open;
    bool was_waiting = core.tasks.next < before;
    core.tasks.open = open;
    wake = was_waiting ? 0 : std::min(core.sleeping, open - before);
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
  tasks.run(tasks.context, index, nullptr);
  return true;
}

void end_tasks(PoolCore& core) {
  std::lock_guard lock(core.mutex);
  FSJSON_ASSERT(core.tasks.next == core.tasks.open);
  core.tasks = {};
}
