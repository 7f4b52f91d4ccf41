#include "pool/pool_core.h"

#include "system/invariant.h"

bool take_wake(PoolCore& core, bool wanted) {
  if (!wanted || core.sleeping <= core.woken) return false;
  ++core.woken;
  return true;
}

void wake_worker(PoolCore& core, bool wake) {
  if (wake) core.work.notify_one();
}

void begin_tasks(PoolCore& core, void (*run)(void*, std::size_t, void*), void* context,
                 std::size_t count, std::size_t open) {
  bool wake = false;
  {
    std::lock_guard lock(core.mutex);
    FSJSON_ASSERT(core.tasks.count == 0);
    FSJSON_ASSERT(open <= count);
    core.tasks = {run, context, count, 0, open};
    wake = take_wake(core, open > 1);
  }
  wake_worker(core, wake);
}

void open_tasks(PoolCore& core, std::size_t open) {
  bool wake = false;
  {
    std::lock_guard lock(core.mutex);
    FSJSON_ASSERT(open <= core.tasks.count);
    if (open <= core.tasks.open) return;
    // Tasks still waiting have a worker at them, or the caller.
    bool was_waiting = task_waiting(core);
    core.tasks.open = open;
    wake = take_wake(core, !was_waiting);
  }
  wake_worker(core, wake);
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
