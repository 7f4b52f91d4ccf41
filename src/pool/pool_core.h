#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

// What a pool's threads share besides its items (pool/work_pool.h): the
// lock, the workers' sleep, and the band of tasks that go before items.

// Where an item, or a task's result, stands.
enum class ItemState : unsigned char { queued, taken, done };

// A band of numbered tasks the caller waits for, so they go before items:
// any thread may run one, but only those below `open`, which the caller
// raises as it goes. `worker` is the running worker's state, null on the
// caller's thread. The caller knows when the band is done; the pool only
// hands its tasks out.
struct PoolTasks {
  void (*run)(void* context, std::size_t index, void* worker) = nullptr;
  void* context = nullptr;
  std::size_t count = 0;  // tasks of the band; 0 when none is open
  std::size_t next = 0;   // the first not taken
  std::size_t open = 0;   // tasks below this may be taken
};

// The caller, which makes all the work, wakes a sleeping worker for each
// share of it a worker would take (a batch of items, a task), less those
// woken already that have not yet run, and no worker is woken that would
// find nothing. For items the caller wakes a few at most, and each worker
// that takes a batch wakes the next while batches wait: the wakes of a
// burst are spread over the workers, not all paid by the caller.
struct PoolCore {
  std::mutex mutex{};
  std::condition_variable work{};
  std::size_t sleeping = 0;  // workers waiting for work
  std::size_t woken = 0;     // of them, those woken that have not yet run
  bool stopping = false;
  PoolTasks tasks{};
};

// Under the lock: whether a task may be taken.
inline bool task_waiting(const PoolCore& core) { return core.tasks.next < core.tasks.open; }

// Under the lock: how many sleeping workers to wake when `wanted` would
// have work, less those woken already; counts them as woken.
std::size_t take_wakes(PoolCore& core, std::size_t wanted);
// Wakes the workers take_wakes counted, called without the lock.
void wake_workers(PoolCore& core, std::size_t count);
// Under the lock, in a worker: waits until `has_work`.
template <typename HasWork>
void sleep_until(PoolCore& core, std::unique_lock<std::mutex>& lock, HasWork has_work) {
  if (has_work()) return;
  ++core.sleeping;
  // Each return is a wake spent, also one that finds the work taken by a
  // worker already awake: then it sleeps again, no longer counted woken.
  do {
    core.work.wait(lock);
    if (core.woken > 0) --core.woken;
  } while (!has_work());
  --core.sleeping;
}

// Opens a band of `count` tasks, the first `open` of them takeable, waking
// a worker for each but the caller's one.
void begin_tasks(PoolCore& core, void (*run)(void*, std::size_t, void*), void* context,
                 std::size_t count, std::size_t open);
// Lets tasks below `open` be taken, waking a worker for each waiting.
void open_tasks(PoolCore& core, std::size_t open);
// Runs one task on the caller's thread: false when none is left to take.
bool run_task_here(PoolCore& core);
// Closes the band, once the caller has seen every task done.
void end_tasks(PoolCore& core);
