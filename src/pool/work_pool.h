#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "pool/pool_core.h"
#include "system/invariant.h"
#include "system/threads.h"

// The pool layer: workers that do a job's items ahead of the caller, which
// knows no job. The pool holds the items in the caller's order, the budget
// of bytes they hold, the workers, and the order in which results are
// handed back (here); its lock, the workers' sleep and the tasks that go
// before items (pool/pool_core.h).
//
// A job is a type with an `Item` and a `Worker` (each thread's state, made
// on that thread), and these functions, found by argument lookup:
//   bool job_offer(Job&, PoolOffer&, std::size_t room): describes the next
//     item, or false when there is none (none yet, when it sets the offer's
//     `later`); asked again at each fill until the item fits and is taken.
//     `room` is what the budget would leave if the bytes the job keeps were
//     given up: an item that costs more is not offered.
//   void job_take(Job&, Item&, const Item* run_before): queues the item
//     offered; `run_before` is the item before it when it shares its run.
//   std::size_t job_make_room(Job&, std::size_t bytes): gives up bytes the
//     job keeps counted (none the offered item adopts), up to `bytes`; how
//     many it gave up.
//   void job_start_worker(Job&, Worker&, bool pool_thread).
//   PoolWorkDone job_work(Job&, Item&, Worker&): does the item, without the
//     lock; it must not throw.
//   std::size_t job_release(Job&, Item&, bool closes_run): the caller is
//     done with the item; the bytes of it the job keeps counted.
// Every function but job_work and job_start_worker runs under the lock.

// What the pool is given to hold.
struct PoolLimits {
  std::size_t budget = 0;  // the most bytes held at once, `fixed` among them
  std::size_t fixed = 0;   // held for the whole run by the job (its readers)
  std::size_t max_items = 4096;
  std::size_t max_runs = 1;  // runs of items held at once
  std::size_t workers = 0;
};

// What the job says of the next item before it is queued.
struct PoolOffer {
  std::size_t cost = 0;     // bytes to count for it from now on
  std::size_t adopted = 0;  // bytes the job keeps counted that go to it
  // Items in a row with the same run share one resource, which the first
  // takes and the last gives back; null for an item that holds none.
  const void* run = nullptr;
  bool left = false;   // left to the caller: done as soon as queued
  bool later = false;  // with no item offered: the next is not known yet
};

// What doing an item gave: the bytes it holds now, and whether it failed,
// so that items after it are not done.
struct PoolWorkDone {
  std::size_t holds = 0;
  bool failed = false;
};

template <typename Item>
struct PoolSlot {
  Item item{};
  std::uint64_t order = 0;  // its place among every item queued
  std::size_t cost = 0;     // bytes counted for it
  const void* run = nullptr;
  bool left = false;
  std::atomic<ItemState> state = ItemState::queued;
};

template <typename Job>
struct WorkPool {
  using Item = typename Job::Item;
  using Worker = typename Job::Worker;
  using Slot = PoolSlot<Item>;

  Job& job;
  PoolLimits limits;
  PoolCore core{};
  // The front `claimed` are the caller's until it releases them; the one
  // after them is the next it will claim; `next_to_take` the first queued.
  std::deque<Slot> slots{};
  std::size_t claimed = 0;
  std::size_t next_to_take = 0;
  std::size_t held = 0;    // bytes counted now: the items', `kept` and `fixed`
  std::size_t kept = 0;    // of them, what the job keeps of items released
  std::size_t beside = 0;  // held by the caller beside the budget, for the peak
  std::size_t peak = 0;
  std::size_t runs = 0;  // runs the slots hold
  std::uint64_t next_order = 0;
  bool exhausted = false;
  // Items after this one are not done: an earlier one failed.
  std::atomic<std::uint64_t> failed_at = std::numeric_limits<std::uint64_t>::max();
  Worker caller{};  // the caller's thread's, when it does items itself
  WorkerThreads threads{};

  WorkPool(Job& pool_job, PoolLimits pool_limits);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();
};

namespace pool_detail {

// Under the lock: how many waiting items a worker takes at once, a share
// small enough to leave work for the others.
template <typename Job>
std::size_t batch_size(const WorkPool<Job>& pool) {
  std::size_t waiting = pool.slots.size() - pool.next_to_take;
  return std::clamp<std::size_t>(waiting / (2 * std::max<std::size_t>(pool.limits.workers, 1)), 1,
                                 64);
}

// Under the lock: what the slots hold, checked in debug builds.
template <typename Job>
void check_counts(const WorkPool<Job>& pool) {
  FSJSON_ASSERT(pool.claimed <= pool.slots.size());
  FSJSON_ASSERT(pool.next_to_take <= pool.slots.size());
  FSJSON_ASSERT(pool.held <= pool.limits.budget);
  FSJSON_ASSERT(pool.kept + pool.limits.fixed <= pool.held);
  FSJSON_ASSERT(pool.runs <= pool.limits.max_runs);
}

template <typename Job>
void note_peak(WorkPool<Job>& pool) {
  pool.peak = std::max(pool.peak, pool.held + pool.beside);
}

// Under the lock: queues items while they fit the budget, the number of
// items and of runs. When no item is queued, the next one fits once the
// job's kept bytes are given up: a job offers none larger than the budget.
// The job describes the next item again at each fill, since what it keeps
// may have changed meanwhile (a buffer given back that the item can take).
template <typename Job>
void fill(WorkPool<Job>& pool) {
  while (!pool.exhausted) {
    PoolOffer offer{};
    std::size_t room = pool.limits.budget + pool.kept - pool.held;
    if (!job_offer(pool.job, offer, room)) {
      pool.exhausted = !offer.later;
      return;
    }
    FSJSON_ASSERT(offer.adopted <= pool.kept);
    bool opens_run =
        offer.run != nullptr && (pool.slots.empty() || pool.slots.back().run != offer.run);
    if (pool.slots.size() >= pool.limits.max_items ||
        (opens_run && pool.runs >= pool.limits.max_runs && !pool.slots.empty())) {
      return;
    }
    if (pool.held + offer.cost > pool.limits.budget) {
      std::size_t freed = job_make_room(pool.job, pool.held + offer.cost - pool.limits.budget);
      FSJSON_ASSERT(freed <= pool.kept - offer.adopted);
      pool.kept -= freed;
      pool.held -= freed;
    }
    bool fits = pool.held + offer.cost <= pool.limits.budget;
    FSJSON_ASSERT(fits || !pool.slots.empty());
    if (!fits) return;
    auto& slot = pool.slots.emplace_back();
    const auto* before =
        opens_run || offer.run == nullptr ? nullptr : &pool.slots[pool.slots.size() - 2].item;
    job_take(pool.job, slot.item, before);
    slot.order = pool.next_order++;
    slot.cost = offer.cost + offer.adopted;
    slot.run = offer.run;
    slot.left = offer.left;
    if (offer.left) slot.state.store(ItemState::done, std::memory_order_relaxed);
    pool.held += offer.cost;
    pool.kept -= offer.adopted;
    if (opens_run) ++pool.runs;
    note_peak(pool);
    check_counts(pool);
  }
}

// How many sleeping workers the caller wakes at most at a fill. Each wake
// costs the caller a system call, which small items cost less than: the
// workers it wakes wake the others while batches wait (wake_next).
inline constexpr std::size_t kCallerWakes = 2;

// Under the lock: the batches a worker would take of the items waiting.
template <typename Job>
std::size_t batches_waiting(const WorkPool<Job>& pool) {
  std::size_t batch = batch_size(pool);
  return (pool.slots.size() - pool.next_to_take + batch - 1) / batch;
}

// Under the lock: fills, and says how many sleeping workers to wake, one
// for each batch a worker would take of the items waiting, up to
// kCallerWakes.
template <typename Job>
std::size_t fill_and_wake(WorkPool<Job>& pool) {
  std::size_t before = pool.slots.size();
  fill(pool);
  if (pool.slots.size() == before) return 0;
  return take_wakes(pool.core, std::min(batches_waiting(pool), kCallerWakes));
}

// Under the lock, in a worker that just took a batch: whether to wake
// another worker for the batches still waiting, beyond those woken already.
template <typename Job>
bool wake_next(WorkPool<Job>& pool) {
  if (pool.next_to_take >= pool.slots.size()) return false;
  return take_wakes(pool.core, std::min(batches_waiting(pool), pool.core.woken + 1)) != 0;
}

// Does a slot's item, without the lock. What it gives back in bytes is
// counted at the thread's next hold of the lock (until then the count is on
// the safe side); more bytes than counted are counted at once.
template <typename Job>
void work_slot(WorkPool<Job>& pool, typename WorkPool<Job>::Slot& slot,
               typename WorkPool<Job>::Worker& worker, std::size_t& freed) {
  if (slot.order <= pool.failed_at.load(std::memory_order_relaxed)) {
    PoolWorkDone done = job_work(pool.job, slot.item, worker);
    if (done.holds <= slot.cost) {
      freed += slot.cost - done.holds;
    } else {
      std::lock_guard lock(pool.core.mutex);
      pool.held += done.holds - slot.cost;
      note_peak(pool);
    }
    slot.cost = done.holds;
    if (done.failed) {
      std::uint64_t seen = pool.failed_at.load(std::memory_order_relaxed);
      while (slot.order < seen &&
             !pool.failed_at.compare_exchange_weak(seen, slot.order, std::memory_order_relaxed)) {
      }
    }
  }
  slot.state.store(ItemState::done, std::memory_order_release);
  slot.state.notify_one();
}

template <typename Job>
void give_back(WorkPool<Job>& pool, std::size_t& freed) {
  FSJSON_ASSERT(freed <= pool.held);
  pool.held -= freed;
  freed = 0;
}

template <typename Job>
void run_worker(WorkPool<Job>& pool) {
  PoolCore& core = pool.core;
  typename WorkPool<Job>::Worker worker{};
  job_start_worker(pool.job, worker, true);
  std::vector<typename WorkPool<Job>::Slot*> taken;
  taken.reserve(64);
  std::size_t freed = 0;
  std::unique_lock lock(core.mutex);
  for (;;) {
    sleep_until(core, lock, [&pool, &core] {
      return core.stopping || task_waiting(core) || pool.next_to_take < pool.slots.size();
    });
    if (core.stopping) return;
    // The caller waits for these: they go before items ahead.
    if (task_waiting(core)) {
      std::size_t index = core.tasks.next++;
      PoolTasks tasks = core.tasks;
      lock.unlock();
      tasks.run(tasks.context, index, &worker);
      lock.lock();
      continue;
    }
    std::size_t count = batch_size(pool);
    taken.clear();
    for (std::size_t at = pool.next_to_take; at < pool.next_to_take + count; ++at) {
      auto& slot = pool.slots[at];
      // Done from the start, and the caller's: it may be done with it by
      // the time this worker would look at it.
      if (slot.left) continue;
      slot.state.store(ItemState::taken, std::memory_order_relaxed);
      taken.push_back(&slot);
    }
    pool.next_to_take += count;
    bool another = wake_next(pool);
    lock.unlock();
    if (another) core.work.notify_one();
    for (auto* slot : taken) work_slot(pool, *slot, worker, freed);
    lock.lock();
    give_back(pool, freed);
  }
}

template <typename Job>
void* run_worker_thread(void* argument) {
  try {
    run_worker(*static_cast<WorkPool<Job>*>(argument));
  } catch (...) {
    // Memory ran out before this worker took an item: the others, and the
    // caller, do them.
  }
  return nullptr;
}

}  // namespace pool_detail

template <typename Job>
WorkPool<Job>::WorkPool(Job& pool_job, PoolLimits pool_limits)
    : job(pool_job), limits(pool_limits) {
  FSJSON_ASSERT(limits.fixed <= limits.budget);
  held = limits.fixed;
  peak = held;
  job_start_worker(job, caller, false);
  {
    std::lock_guard lock(core.mutex);
    pool_detail::fill(*this);
  }
  limits.workers = std::max<std::size_t>(limits.workers, 1);
  start_workers(threads, pool_limits.workers, pool_detail::run_worker_thread<Job>, this);
}

template <typename Job>
WorkPool<Job>::~WorkPool() {
  {
    std::lock_guard lock(core.mutex);
    core.stopping = true;
  }
  core.work.notify_all();
  join_workers(threads);
}

// Whether an item is queued that the caller has not claimed. When none is,
// pool_claim queues one, unless the claimed ones hold the whole budget: then
// they are to be released first.
template <typename Job>
bool pool_waiting(const WorkPool<Job>& pool) {
  return pool.claimed < pool.slots.size();
}

// The next item in the caller's order, once it is done: by a worker, or by
// the calling thread if none has taken it yet. The caller claims only items
// the job will offer.
template <typename Job>
typename Job::Item& pool_claim(WorkPool<Job>& pool) {
  if (pool.claimed == pool.slots.size()) {
    std::size_t wake = 0;
    {
      std::lock_guard lock(pool.core.mutex);
      wake = pool_detail::fill_and_wake(pool);
    }
    wake_workers(pool.core, wake);
  }
  FSJSON_ASSERT(pool.claimed < pool.slots.size());
  auto& front = pool.slots[pool.claimed];
  // Rather than wait for the front item, do the next ones no worker has
  // taken yet: with few CPUs the caller is one of the workers.
  std::size_t freed = 0;
  while (front.state.load(std::memory_order_acquire) != ItemState::done) {
    typename WorkPool<Job>::Slot* next = nullptr;
    {
      std::lock_guard lock(pool.core.mutex);
      pool_detail::give_back(pool, freed);
      while (pool.next_to_take < pool.slots.size() && pool.slots[pool.next_to_take].left) {
        ++pool.next_to_take;
      }
      if (pool.next_to_take < pool.slots.size()) {
        next = &pool.slots[pool.next_to_take++];
        next->state.store(ItemState::taken, std::memory_order_relaxed);
      }
    }
    if (next == nullptr) break;
    pool_detail::work_slot(pool, *next, pool.caller, freed);
  }
  if (freed != 0) {
    std::lock_guard lock(pool.core.mutex);
    pool_detail::give_back(pool, freed);
  }
  for (ItemState state = front.state.load(std::memory_order_acquire); state != ItemState::done;
       state = front.state.load(std::memory_order_acquire)) {
    front.state.wait(state, std::memory_order_acquire);
  }
  ++pool.claimed;
  return front.item;
}

// Releases the first `count` claimed items, and queues further once the
// queue has run down by half, so that workers are woken once for many
// items rather than once for each.
template <typename Job>
void pool_release(WorkPool<Job>& pool, std::size_t count) {
  if (count == 0) return;
  std::size_t wake = 0;
  {
    std::lock_guard lock(pool.core.mutex);
    FSJSON_ASSERT(count <= pool.claimed);
    for (; count > 0; --count) {
      auto& slot = pool.slots.front();
      bool closes_run =
          slot.run != nullptr && (pool.slots.size() == 1 || pool.slots[1].run != slot.run);
      std::size_t kept = job_release(pool.job, slot.item, closes_run);
      FSJSON_ASSERT(kept <= slot.cost);
      FSJSON_ASSERT(slot.cost <= pool.held - pool.kept - pool.limits.fixed);
      pool.held -= slot.cost - kept;
      pool.kept += kept;
      if (closes_run) {
        FSJSON_ASSERT(pool.runs > 0);
        --pool.runs;
      }
      pool.slots.pop_front();
      --pool.claimed;
      if (pool.next_to_take > 0) --pool.next_to_take;
    }
    pool_detail::check_counts(pool);
    // What the job keeps is not items waiting: it holds no refill back.
    std::size_t items = pool.held - pool.kept - pool.limits.fixed;
    if (pool.slots.size() <= pool.limits.max_items / 2 &&
        items <= (pool.limits.budget - pool.limits.fixed) / 2) {
      wake = pool_detail::fill_and_wake(pool);
    }
  }
  wake_workers(pool.core, wake);
}

// Queues what the job can offer now, when the queue is not full: the job
// learns of items as the caller goes on.
template <typename Job>
void pool_refill(WorkPool<Job>& pool) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(pool.core.mutex);
    wake = pool_detail::fill_and_wake(pool);
  }
  wake_workers(pool.core, wake);
}

// Counts bytes the caller holds beside the budget in the pool's peak.
template <typename Job>
void pool_hold_beside(WorkPool<Job>& pool, std::size_t bytes) {
  std::lock_guard lock(pool.core.mutex);
  pool.beside = bytes;
  pool_detail::note_peak(pool);
}

// The most bytes the pool ever held, with those held beside it.
template <typename Job>
std::size_t pool_peak(const WorkPool<Job>& pool) {
  return pool.peak;
}
