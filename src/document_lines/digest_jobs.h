#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "content/sha256.h"
#include "document_lines/record_framing.h"
#include "document_lines/spool.h"

// Long files' digests, computed on digest threads while the record writer
// goes on with the nodes after them, so that the digests of several files
// are computed at once (one digest cannot be split). A file's line is
// spooled meanwhile with room for its digest, which is written there once
// it is known. Each job is one digest thread's, given its bytes in place in
// their blocks, which it releases as it goes.
//
// Every function but digest_jobs_open is the record writer's, on its thread.

struct DigestJob;
struct DigestLane;

class DigestJobs {
 public:
  DigestJobs();
  DigestJobs(const DigestJobs&) = delete;
  DigestJobs& operator=(const DigestJobs&) = delete;
  ~DigestJobs();

  friend bool start_digest_threads(DigestJobs& jobs, SpareBlocks& spare);
  friend DigestJob& begin_digest_job(DigestJobs& jobs, Sha256& digest);
  friend void place_digests(DigestJobs& jobs, Spool& lines);
  friend bool digests_failed(const DigestJobs& jobs);
  friend void finish_digest_jobs(DigestJobs& jobs, Spool& lines);
  friend std::size_t digest_jobs_open(const DigestJobs& jobs);

 private:
  std::vector<std::unique_ptr<DigestLane>> lanes_;  // one a digest thread
  std::deque<std::unique_ptr<DigestJob>> jobs_;     // in the document's order, until placed
  std::vector<Sha256> spare_digests_;               // of jobs placed, to be used again
  std::atomic<std::size_t> open_ = 0;               // jobs_.size(), for the filling side
};

// Starts the digest threads there are CPUs for, beside the threads reading,
// decoding and writing; false when there is none.
bool start_digest_threads(DigestJobs& jobs, SpareBlocks& spare);

// A job that goes on from `digest`, the bytes of the array so far, which
// gets a fresh context in exchange.
DigestJob& begin_digest_job(DigestJobs& jobs, Sha256& digest);
// The next `n` bytes of the job's array, in `block`, which the job holds
// until they are digested.
void add_digest_bytes(DigestJob& job, RecordBlock& block, const std::uint8_t* bytes, std::size_t n);
void end_digest_job(DigestJob& job);
// The job's digest goes at `at` in the lines, once known.
void place_digest_at(DigestJob& job, std::uint64_t at);
// Writes the digests known, from the oldest job on, into their lines.
void place_digests(DigestJobs& jobs, Spool& lines);
// A digest thread failed; finish_digest_jobs rethrows why.
bool digests_failed(const DigestJobs& jobs);
// Ends every job (an array the reading stopped in ends here), waits for the
// digest threads and writes every digest into its line.
void finish_digest_jobs(DigestJobs& jobs, Spool& lines);
// Jobs not yet placed, while their blocks wait for them: read on the
// filling side, which makes more blocks meanwhile.
std::size_t digest_jobs_open(const DigestJobs& jobs);
