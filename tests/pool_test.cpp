// The worker pool with a job that records what it was given: results come
// back in the order items were offered, each done once, the bytes held
// never pass the budget nor the runs their limit, and tasks are each run
// once, on one worker or many.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "pool/work_pool.h"

namespace {

struct RecordedItem {
  std::size_t index = 0;
  std::size_t cost = 0;
  bool left = false;
  const void* run = nullptr;
  int done = 0;  // times its work was done
};

struct RecordedWorker {
  bool pool_thread = false;
};

// Item i costs a number of bytes from 1 to `max_cost` that varies with i,
// is left to the caller when i % left_every is 0, and belongs to run
// i / run_length. Released items keep half their bytes, which the pool may
// ask back.
struct Recorder {
  using Item = RecordedItem;
  using Worker = RecordedWorker;

  std::size_t items = 0;
  std::size_t max_cost = 1;
  std::size_t left_every = 0;
  std::size_t run_length = 0;
  std::size_t next = 0;  // the item offered
  std::vector<char> run_keys;
  // What the recorder counts itself, under the pool's lock.
  std::size_t live = 0;  // bytes of items queued and kept
  std::size_t most_live = 0;
  std::vector<std::size_t> kept;
  std::size_t runs = 0;
  std::size_t most_runs = 0;
  std::size_t offered_cost = 0;
  std::atomic<std::size_t> pool_workers_started = 0;
};

bool job_offer(Recorder& job, PoolOffer& offer, std::size_t /*room*/) {
  if (job.next == job.items) return false;
  std::size_t i = job.next;
  offer.cost = 1 + (i * 7919) % job.max_cost;
  offer.left = job.left_every != 0 && i % job.left_every == 0;
  if (offer.left) offer.cost = 0;
  offer.run = job.run_length == 0 ? nullptr : &job.run_keys[i / job.run_length];
  job.offered_cost = offer.cost;
  return true;
}

void job_take(Recorder& job, RecordedItem& item, const RecordedItem* run_before) {
  item.index = job.next++;
  item.cost = job.offered_cost;
  item.left = job.left_every != 0 && item.index % job.left_every == 0;
  item.run = job.run_length == 0 ? nullptr : &job.run_keys[item.index / job.run_length];
  if (run_before != nullptr) {
    EXPECT_EQ(run_before->index + 1, item.index);
    EXPECT_EQ(run_before->run, item.run);
  } else if (item.run != nullptr) {
    job.most_runs = std::max(job.most_runs, ++job.runs);
  }
  job.live += item.cost;
  job.most_live = std::max(job.most_live, job.live);
}

std::size_t job_make_room(Recorder& job, std::size_t bytes) {
  std::size_t freed = 0;
  while (freed < bytes && !job.kept.empty()) {
    freed += job.kept.back();
    job.live -= job.kept.back();
    job.kept.pop_back();
  }
  return freed;
}

void job_start_worker(Recorder& job, RecordedWorker& worker, bool pool_thread) {
  worker.pool_thread = pool_thread;
  if (pool_thread) ++job.pool_workers_started;
}

PoolWorkDone job_work(Recorder& /*job*/, RecordedItem& item, RecordedWorker& /*worker*/) {
  ++item.done;
  return {item.cost, false};
}

std::size_t job_release(Recorder& job, RecordedItem& item, bool closes_run) {
  if (closes_run) --job.runs;
  std::size_t keep = item.index % 3 == 0 ? item.cost / 2 : 0;
  job.live -= item.cost - keep;
  if (keep != 0) job.kept.push_back(keep);
  return keep;
}

struct PoolCase {
  const char* name;
  std::size_t workers;
  std::size_t items;
  std::size_t budget;
  std::size_t max_cost;
  std::size_t max_items;
  std::size_t left_every;
  std::size_t run_length;
  std::size_t max_runs;
  std::size_t hold;         // items the caller holds claimed before releasing them
  std::size_t tasks_every;  // a band of tasks after every this many items; 0 for none
};

class Pool : public ::testing::TestWithParam<PoolCase> {};

struct TaskBand {
  std::vector<std::atomic<int>> runs;
  explicit TaskBand(std::size_t count) : runs(count) {}
};

void run_task(void* context, std::size_t index, void* /*worker*/) {
  ++static_cast<TaskBand*>(context)->runs[index];
}

TEST_P(Pool, HandsBackInOrderWithinTheBudget) {
  const PoolCase& c = GetParam();
  Recorder job;
  job.items = c.items;
  job.max_cost = c.max_cost;
  job.left_every = c.left_every;
  job.run_length = c.run_length;
  job.run_keys.resize(c.run_length == 0 ? 0 : c.items / c.run_length + 1);
  {
    WorkPool<Recorder> pool(job, {.budget = c.budget,
                                  .max_items = c.max_items,
                                  .max_runs = c.max_runs,
                                  .workers = c.workers});
    std::size_t claimed = 0;
    for (std::size_t i = 0; i < c.items; ++i) {
      if (claimed == c.hold || !pool_waiting(pool)) {
        pool_release(pool, claimed);
        claimed = 0;
      }
      RecordedItem& item = pool_claim(pool);
      ++claimed;
      ASSERT_EQ(item.index, i);
      EXPECT_EQ(item.done, item.left ? 0 : 1) << "item " << i;
      if (c.tasks_every != 0 && i % c.tasks_every == 0) {
        TaskBand band(5);
        begin_tasks(pool.core, run_task, &band, 5, 3);
        open_tasks(pool.core, 5);
        while (run_task_here(pool.core)) {
        }
        for (;;) {
          bool all = true;
          for (auto& runs : band.runs) all = all && runs.load() != 0;
          if (all) break;
        }
        end_tasks(pool.core);
        for (auto& runs : band.runs) EXPECT_EQ(runs.load(), 1);
      }
    }
    pool_release(pool, claimed);
    EXPECT_FALSE(pool_waiting(pool));
    EXPECT_LE(pool_peak(pool), c.budget);
  }
  EXPECT_LE(job.most_live, c.budget);
  EXPECT_LE(job.most_runs, c.max_runs);
  EXPECT_EQ(job.runs, 0U);
  EXPECT_LE(job.pool_workers_started.load(), c.workers);
}

// name, workers, items, budget, max cost, max items, left every, run length,
// max runs, hold, tasks every
INSTANTIATE_TEST_SUITE_P(
    Jobs, Pool,
    ::testing::Values(PoolCase{"OneWorker", 1, 2000, 1000, 100, 64, 0, 0, 1, 1, 0},
                      PoolCase{"ManyWorkers", 8, 5000, 1000, 100, 4096, 0, 0, 1, 1, 0},
                      PoolCase{"TightBudget", 8, 3000, 100, 100, 4096, 0, 0, 1, 1, 0},
                      PoolCase{"CallerHoldsMany", 4, 3000, 500, 50, 4096, 0, 0, 1, 7, 0},
                      PoolCase{"LeftToTheCaller", 4, 3000, 1000, 100, 4096, 5, 0, 1, 1, 0},
                      PoolCase{"RunsShareOne", 4, 3000, 1000, 20, 4096, 0, 10, 3, 4, 0},
                      PoolCase{"TasksFirst", 4, 1000, 1000, 100, 4096, 0, 0, 1, 1, 50},
                      PoolCase{"NoWorkerStarted", 0, 500, 300, 30, 64, 3, 7, 2, 2, 100}),
    [](const ::testing::TestParamInfo<PoolCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
