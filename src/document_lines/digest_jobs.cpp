#include "document_lines/digest_jobs.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>

#include "line_format/digest_text.h"
#include "system/cpu_count.h"
#include "system/invariant.h"
#include "system/spin_wait.h"
#include "system/threads.h"
#include "system/work_queue.h"

namespace {

constexpr std::size_t kMaxDigesters = 2;
// Work a digest thread may have waiting; past it the writer waits instead.
constexpr std::size_t kLaneWork = 1024;
// How long a digest thread waits, in pauses, for more work before it sleeps:
// waking a thread costs more than a block's digest takes.
constexpr int kDigestSpins = 4000;

}  // namespace

// A file's digest. `digest` and `hex` are its digest thread's until `done`;
// the rest is the writer's.
struct DigestJob {
  Sha256 digest;
  std::array<char, 64> hex{};
  std::atomic<bool> done = false;
  DigestLane* lane = nullptr;
  bool ended = false;   // its end has been handed over
  bool placed = false;  // its line is spooled, the digest's room at `at` in the lines
  std::uint64_t at = 0;
};

// A job's next bytes, held in their block, or with no block its end.
struct DigestWork {
  DigestJob* job = nullptr;
  RecordBlock* block = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t n = 0;
};

// One digest thread and its work, in the order it was handed over.
struct DigestLane {
  explicit DigestLane(SpareBlocks& spare_blocks) : spare(&spare_blocks) {}

  WorkQueue<DigestWork> work{kLaneWork};
  // Work handed over so far, which the thread watches a moment before it sleeps.
  std::atomic<std::uint64_t> handed = 0;
  std::atomic<std::size_t> open = 0;  // its jobs not yet done, for the writer's choice
  SpareBlocks* spare;
  std::atomic<bool> failed = false;
  std::exception_ptr thrown;  // read once the thread is joined
  WorkerThreads thread;
};

namespace {

void do_work(DigestLane& lane, const DigestWork& work) {
  DigestJob& job = *work.job;
  try {
    // After a failure the work is only drained, its blocks released.
    if (!lane.failed.load(std::memory_order_relaxed)) {
      if (work.block != nullptr) {
        sha256_add(job.digest, work.bytes, work.n);
      } else {
        job.hex = digest_hex(sha256_value(job.digest));
      }
    }
  } catch (...) {
    lane.thrown = std::current_exception();
    lane.failed.store(true, std::memory_order_relaxed);
  }
  if (work.block != nullptr) {
    release_block(*lane.spare, *work.block);
    return;
  }
  job.done.store(true, std::memory_order_release);
  lane.open.fetch_sub(1, std::memory_order_relaxed);
}

void digest_lane(DigestLane& lane) {
  for (;;) {
    std::uint64_t handed = lane.handed.load(std::memory_order_acquire);
    std::optional<DigestWork> work = queue_try_take(lane.work);
    if (!work) {
      spin_while(kDigestSpins,
                 [&lane, handed] { return lane.handed.load(std::memory_order_acquire) == handed; });
      work = queue_take(lane.work);
    }
    if (!work) return;  // closed and drained
    do_work(lane, *work);
  }
}

void hand_over(DigestLane& lane, const DigestWork& work) {
  bool put = queue_put(lane.work, work);
  FSJSON_ASSERT(put);
  lane.handed.fetch_add(1, std::memory_order_release);
}

// The lane with the fewest jobs not yet done.
DigestLane& quietest_lane(const std::vector<std::unique_ptr<DigestLane>>& lanes) {
  DigestLane* best = lanes.front().get();
  for (const std::unique_ptr<DigestLane>& lane : lanes) {
    if (lane->open.load(std::memory_order_relaxed) < best->open.load(std::memory_order_relaxed)) {
      best = lane.get();
    }
  }
  return *best;
}

void stop_lanes(std::vector<std::unique_ptr<DigestLane>>& lanes) {
  for (const std::unique_ptr<DigestLane>& lane : lanes) queue_close(lane->work);
  for (const std::unique_ptr<DigestLane>& lane : lanes) join_workers(lane->thread);
}

void place(std::vector<Sha256>& spare_digests, DigestJob& job, Spool& lines) {
  if (job.placed) spool_patch(lines, job.at, std::string_view(job.hex.data(), job.hex.size()));
  spare_digests.push_back(std::move(job.digest));
}

}  // namespace

DigestJobs::DigestJobs() = default;

DigestJobs::~DigestJobs() { stop_lanes(lanes_); }

bool start_digest_threads(DigestJobs& jobs, SpareBlocks& spare) {
  std::size_t cpus = cpu_count();
  std::size_t wanted = cpus > 6 ? std::min(kMaxDigesters, (cpus - 4) / 2) : 0;
  // Fewer when no more can be had: the ones there are do the work.
  while (jobs.lanes_.size() < wanted) {
    auto lane = std::make_unique<DigestLane>(spare);
    if (start_workers<digest_lane>(lane->thread, 1, *lane) == 0) break;
    jobs.lanes_.push_back(std::move(lane));
  }
  return !jobs.lanes_.empty();
}

DigestJob& begin_digest_job(DigestJobs& jobs, Sha256& digest) {
  FSJSON_ASSERT(!jobs.lanes_.empty());
  auto job = std::make_unique<DigestJob>();
  if (jobs.spare_digests_.empty()) {
    job->digest = make_sha256();
  } else {
    job->digest = std::move(jobs.spare_digests_.back());
    jobs.spare_digests_.pop_back();
  }
  std::swap(job->digest, digest);
  job->lane = &quietest_lane(jobs.lanes_);
  job->lane->open.fetch_add(1, std::memory_order_relaxed);
  DigestJob& made = *jobs.jobs_.emplace_back(std::move(job));
  jobs.open_.store(jobs.jobs_.size(), std::memory_order_relaxed);
  return made;
}

void add_digest_bytes(DigestJob& job, RecordBlock& block, const std::uint8_t* bytes,
                      std::size_t n) {
  FSJSON_ASSERT(!job.ended);
  block.holds.fetch_add(1, std::memory_order_relaxed);
  hand_over(*job.lane, {&job, &block, bytes, n});
}

void end_digest_job(DigestJob& job) {
  FSJSON_ASSERT(!job.ended);
  job.ended = true;
  hand_over(*job.lane, {&job, nullptr, nullptr, 0});
}

void place_digest_at(DigestJob& job, std::uint64_t at) {
  job.at = at;
  job.placed = true;
}

void place_digests(DigestJobs& jobs, Spool& lines) {
  while (!jobs.jobs_.empty() && jobs.jobs_.front()->placed &&
         jobs.jobs_.front()->done.load(std::memory_order_acquire)) {
    place(jobs.spare_digests_, *jobs.jobs_.front(), lines);
    jobs.jobs_.pop_front();
  }
  jobs.open_.store(jobs.jobs_.size(), std::memory_order_relaxed);
}

bool digests_failed(const DigestJobs& jobs) {
  return std::any_of(jobs.lanes_.begin(), jobs.lanes_.end(),
                     [](const std::unique_ptr<DigestLane>& lane) {
                       return lane->failed.load(std::memory_order_relaxed);
                     });
}

void finish_digest_jobs(DigestJobs& jobs, Spool& lines) {
  for (const std::unique_ptr<DigestJob>& job : jobs.jobs_) {
    if (!job->ended) end_digest_job(*job);
  }
  stop_lanes(jobs.lanes_);
  for (const std::unique_ptr<DigestJob>& job : jobs.jobs_) place(jobs.spare_digests_, *job, lines);
  jobs.jobs_.clear();
  jobs.open_.store(0, std::memory_order_relaxed);
  for (const std::unique_ptr<DigestLane>& lane : jobs.lanes_) {
    if (lane->thrown) std::rethrow_exception(lane->thrown);
  }
}

std::size_t digest_jobs_open(const DigestJobs& jobs) {
  return jobs.open_.load(std::memory_order_relaxed);
}
