/*
 * Encodes the events of reading a document into blocks and replays them, in order, into the record
 * writer. The filling side appends to `filling`; hand_over queues a full block, and write_blocks
 * decodes it on the writer thread, or hand_over decodes it in place where no such thread runs.
 * Content past kDigestInline goes as pieces, pointing into the block, to a digest job, and the
 * digest is patched into the spooled line later. One lock guards the block queues, the holds and
 * the job list. finish_records comes last, before the writer's spools are read.
 */
#include "lines/record_queue.h"

#include <algorithm>
#include <cstring>

#include "reading/document_reader.h"
#include "system/cpu_count.h"
#include "system/spin_wait.h"

namespace {

// Room for the largest event, a node with the longest name and type.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
// With four blocks of 256 KiB, at most 1 MiB of events waits while no digest job is open; then the
// filling side waits in hand_over.
constexpr std::size_t kMaxBlocks = 4;

// The one-byte tag before each event's payload. The payload has no padding and no end mark, so
// write_block must read back exactly what the queue_ and content_ functions put, field by field.
enum class Event : char {
  subtree_start = 'D',
  content_start = 'A',
  content_bytes = 'B',
  content_parts = 'P',
  content_end = 'Z',
  node = 'N',
};

// Copies with memcpy because events are packed one after another, so `at` is seldom aligned for T.
template <typename T>
void put(char*& at, const T& value) {
  std::memcpy(at, &value, sizeof value);
  at += sizeof value;
}

template <typename T>
T get(const char*& at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

// The view points into the block, so it holds only until the block is released and filled again.
std::string_view get_text(const char*& at, std::uint32_t length) {
  std::string_view text(at, length);
  at += length;
  return text;
}

// The least a file's content takes to be digested on a thread of its own:
// below it, handing it over costs more than it saves.
constexpr std::uint64_t kDigestInline = std::uint64_t{1} << 17;
// Blocks made beyond kMaxBlocks while files are digested apart, whose bytes
// wait for their digest threads: as much as the writer gets ahead of them.
constexpr std::size_t kDigestBlocks = 12;
constexpr std::size_t kMaxDigesters = 2;

// How long a digest thread waits, in pauses, for more work before it sleeps,
// and the writer for the next block.
constexpr int kDigestSpins = 4000;
constexpr int kWriterSpins = 4000;

// Under the queue's lock; true when the block is spare again.
bool release_block(RecordQueue& queue, RecordBlock* block) {
  // A block with three digest pieces has four holds: the writer's release leaves three, and the
  // last piece digested makes it spare.
  if (--block->holds != 0) return false;
  block->used = 0;
  queue.spare.push_back(block);
  return true;
}

// The oldest job that can go on. A claimed job is passed over, so one thread at a time adds its
// bytes and their order is kept; an ended job without pieces still counts, since its hex is yet to
// be made.
DigestJob* digest_work_for(RecordQueue& queue) {
  for (const std::unique_ptr<DigestJob>& job : queue.jobs) {
    if (!job->claimed && !job->done && (!job->pieces.empty() || job->ended)) return job.get();
  }
  return nullptr;
}

// Adds the job's pieces as they come, and ends its digest once they are all
// there; with the lock held.
void digest_job(RecordQueue& queue, DigestJob& job, std::unique_lock<std::mutex>& held) {
  std::vector<DigestPiece> pieces;
  while (!job.pieces.empty()) {
    // `pieces` is empty here, so the swap takes all that waits and leaves the job an empty vector,
    // to which the writer can add while the lock is open. The loop then looks again.
    pieces.swap(job.pieces);
    held.unlock();
    for (const DigestPiece& piece : pieces) sha256_add(job.digest, piece.bytes, piece.n);
    held.lock();
    bool spare = false;
    // The release stands first in the condition: after `spare ||` it would be skipped once one
    // block had come free.
    for (const DigestPiece& piece : pieces) spare = release_block(queue, piece.block) || spare;
    pieces.clear();
    if (spare) queue.freed.notify_one();
  }
  // More bytes are to come: the digest so far stays in the job, and whichever thread claims it
  // next goes on from there.
  if (!job.ended) return;
  held.unlock();
  job.hex = sha256_hex(job.digest);
  held.lock();
  job.done = true;
  queue.changed.notify_all();
}

void digest_for_writer(RecordQueue& queue) {
  std::unique_lock<std::mutex> held(queue.lock);
  for (;;) {
    DigestJob* job = digest_work_for(queue);
    if (job == nullptr && !queue.digests_stopping) {
      // Waking a thread costs more than a block's digest takes.
      std::uint64_t handed = queue.handed.load(std::memory_order_relaxed);
      held.unlock();
      spin_while(kDigestSpins, [&queue, handed] {
        return queue.handed.load(std::memory_order_acquire) == handed;
      });
      held.lock();
      // The predicate finds the job with the lock held, and the lock stays held until the job is
      // claimed, so two threads cannot take the same one.
      queue.digest_work.wait(held, [&queue, &job] {
        return queue.digests_stopping || (job = digest_work_for(queue)) != nullptr;
      });
    }
    if (queue.digests_stopping) return;
    job->claimed = true;
    try {
      digest_job(queue, *job, held);
    } catch (...) {
      // The digest functions run with the lock open, so an exception can arrive in either state.
      if (!held.owns_lock()) held.lock();
      queue.thrown = std::current_exception();
      queue.failed.store(true, std::memory_order_relaxed);
      for (const DigestPiece& piece : job->pieces) release_block(queue, piece.block);
      job->pieces.clear();
      // Set although there is no hex, because finish_records waits for every job to be done before
      // it rethrows.
      job->done = true;
      queue.freed.notify_all();
      queue.changed.notify_all();
    }
    // The lock has been held since `done` was set, so place_digests cannot have removed the job
    // before this write.
    job->claimed = false;
  }
}

// Hands the digest threads the work of the block just written.
void hand_digest_work(RecordQueue& queue) {
  if (queue.new_jobs.empty() && queue.new_pieces.empty() && queue.new_ends.empty()) return;
  {
    // Jobs, pieces and ends go over under one lock, so a digest thread that sees `ended` also sees
    // the last pieces.
    std::lock_guard<std::mutex> held(queue.lock);
    for (std::unique_ptr<DigestJob>& job : queue.new_jobs) queue.jobs.push_back(std::move(job));
    for (const DigestPiece& piece : queue.new_pieces) {
      // The writer still has its own hold at this point, so the count cannot reach zero before the
      // pieces are counted.
      ++piece.block->holds;
      piece.job->pieces.push_back(piece);
    }
    for (DigestJob* job : queue.new_ends) job->ended = true;
    queue.handed.fetch_add(1, std::memory_order_release);
  }
  // Most often the block holds one file's bytes, for one thread.
  bool several = queue.new_jobs.size() + queue.new_ends.size() > 1;
  queue.new_jobs.clear();
  queue.new_pieces.clear();
  queue.new_ends.clear();
  if (several) {
    queue.digest_work.notify_all();
  } else {
    queue.digest_work.notify_one();
  }
}

void start_digesters(RecordQueue& queue) {
  // Set before the attempt, so that it is made once and not again for each long file.
  queue.digesters_tried = true;
  // Beside the threads reading, decoding and writing.
  std::size_t cpus = cpu_count();
  // Six CPUs give no digest thread, seven give (7 - 4) / 2 = 1, and eight or more give 2.
  std::size_t wanted = cpus > 6 ? std::min(kMaxDigesters, (cpus - 4) / 2) : 0;
  // Fewer when no more can be had: the ones there are do the work.
  (void)start_workers<digest_for_writer>(queue.digesters, wanted, queue);
}

// A used context comes back with its old state. That does no harm: add_content swaps it into the
// writer, where write_content_start begins it anew for the next array.
Sha256 fresh_digest(RecordQueue& queue) {
  if (queue.spare_digests.empty()) return make_sha256();
  Sha256 digest = std::move(queue.spare_digests.back());
  queue.spare_digests.pop_back();
  return digest;
}

// The content bytes of the array being written, from `block`: digested or
// formatted in turn, or past kDigestInline given to a digest job, which goes
// on from the digest of the bytes before.
void add_content(RecordQueue& queue, RecordBlock& block, const std::uint8_t* bytes, std::size_t n) {
  if (queue.current == nullptr) {
    // After 100000 bytes, 50000 more make 150000, past the limit of 131072, and open a job; an
    // array of exactly 131072 stays with the writer. Without a writer thread hand_over empties the
    // block at once, so pieces could not go on pointing into it.
    bool apart = queue.array_bytes + n > kDigestInline && !queue.writer.options.content &&
                 workers_running(queue.writer_thread);
    if (apart && !queue.digesters_tried) start_digesters(queue);
    if (!apart || !workers_running(queue.digesters)) {
      write_content_bytes(queue.writer, bytes, n);
      queue.array_bytes += n;
      return;
    }
    auto job = std::make_unique<DigestJob>();
    job->digest = fresh_digest(queue);
    // The job takes over the digest of the bytes already added, and the writer gets the other
    // context in exchange.
    std::swap(job->digest, queue.writer.digest);
    // The plain pointer stays good while the unique_ptr moves from `new_jobs` to `jobs`, as the
    // job itself does not move.
    queue.current = job.get();
    queue.new_jobs.push_back(std::move(job));
  }
  queue.array_bytes += n;
  if (n != 0) queue.new_pieces.push_back({queue.current, &block, bytes, n});
}

void end_content(RecordQueue& queue) {
  queue.array_bytes = 0;
  queue.last_job = queue.current;
  if (queue.current == nullptr) {
    write_content_end(queue.writer);
    return;
  }
  // Sixty-four zeros give the line its full length now, so that place_digest can overwrite them
  // without moving anything.
  queue.writer.content_digest.fill('0');
  queue.new_ends.push_back(queue.current);
  queue.current = nullptr;
}

// Must follow write_node directly, which sets `digest_at` for the line just spooled. The job still
// exists, since place_digests drops only jobs that are both done and placed.
void end_node(RecordQueue& queue, const NodeValues& node) {
  DigestJob* job = queue.last_job;
  queue.last_job = nullptr;
  if (job == nullptr || !node.content_array || node.has_children) return;
  std::lock_guard<std::mutex> held(queue.lock);
  job->at = queue.writer.digest_at;
  job->placed = true;
}

// Touches the writer's spool and contexts without the lock, so it runs on the writer thread, or in
// finish_records once that thread is joined. A job without a line gives back only its context.
void place_digest(RecordQueue& queue, DigestJob& job) {
  if (job.placed) spool_patch(queue.writer.lines, job.at, std::string_view(job.hex.data(), 64));
  queue.spare_digests.push_back(std::move(job.digest));
}

// Writes the digests of the jobs done, from the oldest on, into their lines.
void place_digests(RecordQueue& queue) {
  std::unique_lock<std::mutex> held(queue.lock);
  // Stops at the first job not ready, even if later ones are; those wait for a later block or for
  // finish_records.
  while (!queue.jobs.empty() && queue.jobs.front()->done && queue.jobs.front()->placed) {
    std::unique_ptr<DigestJob> job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    held.unlock();
    place_digest(queue, *job);
    held.lock();
  }
}

// Writes the block's events, up to the first node whose line could not be
// spooled: the reading would have stopped there.
void write_block(RecordQueue& queue, RecordBlock& block) {
  RecordWriter& writer = queue.writer;
  const char* at = block.bytes.get();
  const char* const end = at + block.used;
  while (at < end) {
    switch (static_cast<Event>(*at++)) {
      case Event::subtree_start:
        write_subtree_start(writer);
        break;
      case Event::content_start:
        write_content_start(writer);
        queue.array_bytes = 0;
        break;
      case Event::content_bytes: {
        auto n = get<std::uint32_t>(at);
        add_content(queue, block, reinterpret_cast<const std::uint8_t*>(at), n);
        at += n;
        break;
      }
      case Event::content_parts: {
        auto count = get<std::uint32_t>(at);
        for (std::uint32_t i = 0; i < count; ++i) {
          auto n = get<std::uint32_t>(at);
          auto part_room = get<std::uint32_t>(at);
          add_content(queue, block, reinterpret_cast<const std::uint8_t*>(at), n);
          // Moves on by the room, not by the bytes taken: a part with 300 bytes in a room of 1000
          // is followed by 700 unused ones.
          at += part_room;
        }
        break;
      }
      case Event::content_end:
        end_content(queue);
        break;
      case Event::node: {
        auto node = get<NodeValues>(at);
        auto name_length = get<std::uint32_t>(at);
        auto type_length = get<std::uint32_t>(at);
        std::string_view name = get_text(at, name_length);
        std::string_view type = get_text(at, type_length);
        write_node(writer, node, name, type);
        end_node(queue, node);
        if (writer_failed(writer)) return;
        break;
      }
    }
  }
}

void write_blocks(RecordQueue& queue) {
  std::unique_lock<std::mutex> held(queue.lock);
  auto ready = [&queue] { return queue.stopping || queue.finished || !queue.full.empty(); };
  for (;;) {
    if (!ready()) {
      // Waking this thread costs the filling side more than the wait for
      // the next block most often lasts.
      std::uint64_t handed = queue.blocks_handed.load(std::memory_order_relaxed);
      held.unlock();
      spin_while(kWriterSpins, [&queue, handed] {
        return queue.blocks_handed.load(std::memory_order_relaxed) == handed;
      });
      held.lock();
      // Changed under the lock, so hand_over either sees the writer asleep and wakes it, or has
      // queued its block before `ready` is tested.
      queue.writer_sleeping = true;
      queue.changed.wait(held, ready);
      queue.writer_sleeping = false;
    }
    // `stopping` drops the blocks still waiting, while `finished` ends the thread only once `full`
    // is empty.
    if (queue.stopping || queue.full.empty()) return;
    RecordBlock* block = queue.full.front();
    queue.full.pop_front();
    // After a failure blocks are still taken and released, only not written; otherwise the filling
    // side would wait for a spare one for ever.
    bool write = !queue.failed.load(std::memory_order_relaxed);
    held.unlock();
    std::exception_ptr thrown;
    if (write) {
      try {
        write_block(queue, *block);
        // Before the release below, so that the pieces have their holds on the block when the
        // writer gives up its own.
        hand_digest_work(queue);
        place_digests(queue);
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    held.lock();
    if (thrown) queue.thrown = thrown;
    if (thrown || writer_failed(queue.writer)) queue.failed.store(true, std::memory_order_relaxed);
    if (release_block(queue, block)) queue.freed.notify_one();
  }
}

RecordBlock* make_block(RecordQueue& queue) {
  auto block = std::make_unique<RecordBlock>();
  // Leaves the bytes uninitialised, which saves clearing 256 KiB; `used` tells how many have been
  // written.
  block->bytes = std::make_unique_for_overwrite<char[]>(kBlockBytes);
  return queue.made.emplace_back(std::move(block)).get();
}

// Hands the filled block over and takes an empty one.
void hand_over(RecordQueue& queue) {
  if (!workers_running(queue.writer_thread)) {
    write_block(queue, *queue.filling);
    if (writer_failed(queue.writer)) queue.failed.store(true, std::memory_order_relaxed);
    queue.filling->used = 0;
    return;
  }
  std::unique_lock<std::mutex> held(queue.lock);
  queue.filling->holds = 1;
  queue.full.push_back(queue.filling);
  queue.blocks_handed.fetch_add(1, std::memory_order_relaxed);
  if (queue.writer_sleeping) queue.changed.notify_one();
  // Four blocks, or sixteen while digest jobs are open, whose pieces can keep written blocks from
  // becoming spare.
  std::size_t most = kMaxBlocks + (queue.jobs.empty() ? 0 : kDigestBlocks);
  if (queue.spare.empty() && queue.blocks < most) {
    // Counted under the lock, but allocated after it is released, so the other threads need not
    // wait for the allocation.
    ++queue.blocks;
    held.unlock();
    queue.filling = make_block(queue);
    return;
  }
  queue.freed.wait(held, [&queue] { return !queue.spare.empty(); });
  queue.filling = queue.spare.front();
  queue.spare.pop_front();
}

// Room for `n` bytes of events in the block being filled.
char* room(RecordQueue& queue, std::size_t n) {
  // Hands over once at most, so `n` must fit an empty block. An event that does not fit the rest
  // starts the next block, and none is split between two.
  if (kBlockBytes - queue.filling->used < n) hand_over(queue);
  return queue.filling->bytes.get() + queue.filling->used;
}

// Bytes put in the block count only from here on: hand_over passes on no more than `used`.
void commit(RecordQueue& queue, const char* end) {
  queue.filling->used = static_cast<std::size_t>(end - queue.filling->bytes.get());
}

void queue_event(RecordQueue& queue, Event event) {
  char* at = room(queue, 1);
  *at++ = static_cast<char>(event);
  commit(queue, at);
}

void stop_digesters(RecordQueue& queue) {
  {
    std::lock_guard<std::mutex> held(queue.lock);
    // Set under the lock, so a digest thread cannot miss the wake-up between testing the flag and
    // going to sleep.
    queue.digests_stopping = true;
  }
  queue.digest_work.notify_all();
  join_workers(queue.digesters);
}

}  // namespace

// The writer goes first because it starts the digest threads and hands them work. Both must have
// ended before the members they use are destroyed.
RecordQueue::~RecordQueue() {
  if (workers_running(writer_thread)) {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    changed.notify_all();
    join_workers(writer_thread);
  }
  stop_digesters(*this);
}

std::unique_ptr<RecordQueue> start_record_queue(const LinesOptions& options,
                                                const std::string& spool_directory) {
  auto queue = std::make_unique<RecordQueue>();
  queue->writer = make_record_writer(options, spool_directory);
  queue->filling = make_block(*queue);
  queue->blocks = 1;
  if (runs_on_one_cpu()) return queue;
  // Where no thread can be had (a limit on processes, or on memory), the
  // blocks are written in turn.
  (void)start_workers<write_blocks>(queue->writer_thread, 1, *queue);
  return queue;
}

void queue_subtree_start(RecordQueue& queue) { queue_event(queue, Event::subtree_start); }

void queue_content_start(RecordQueue& queue) { queue_event(queue, Event::content_start); }

void queue_content_bytes(RecordQueue& queue, const std::uint8_t* bytes, std::size_t n) {
  constexpr std::size_t kHeader = 1 + sizeof(std::uint32_t);
  while (n > 0) {
    // A block with only the five header bytes left would take a piece of no bytes, so it is handed
    // over.
    if (kBlockBytes - queue.filling->used <= kHeader) hand_over(queue);
    // From an empty block, 600000 bytes become pieces of 262139, 262139 and 75722.
    std::size_t piece = std::min(n, kBlockBytes - queue.filling->used - kHeader);
    char* at = queue.filling->bytes.get() + queue.filling->used;
    *at++ = static_cast<char>(Event::content_bytes);
    put(at, static_cast<std::uint32_t>(piece));
    std::memcpy(at, bytes, piece);
    commit(queue, at + piece);
    bytes += piece;
    n -= piece;
  }
}

std::uint8_t* content_room(RecordQueue& queue, std::size_t& room) {
  constexpr std::size_t kHeader = 1 + sizeof(std::uint32_t);
  if (kBlockBytes - queue.filling->used < kHeader + kContentRoom) hand_over(queue);
  // Often far more than kContentRoom: an empty block offers 262139 bytes. Nothing is recorded yet,
  // so no other event may be queued before content_commit, or it would take the same place.
  room = kBlockBytes - queue.filling->used - kHeader;
  return reinterpret_cast<std::uint8_t*>(queue.filling->bytes.get() + queue.filling->used +
                                         kHeader);
}

void content_commit(RecordQueue& queue, std::size_t n) {
  if (n == 0) return;
  char* at = queue.filling->bytes.get() + queue.filling->used;
  *at++ = static_cast<char>(Event::content_bytes);
  put(at, static_cast<std::uint32_t>(n));
  commit(queue, at + n);
}

void content_parts_room(RecordQueue& queue, std::size_t count, const std::size_t* rooms,
                        std::uint8_t** outs) {
  std::size_t total = 1 + sizeof(std::uint32_t);
  // Two parts with rooms of 1000 and 2000 take 5 + 2 * 8 + 3000 = 3021 bytes, which must fit one
  // block.
  for (std::size_t i = 0; i < count; ++i) total += 2 * sizeof(std::uint32_t) + rooms[i];
  room(queue, total);
  char* at = queue.filling->bytes.get() + queue.filling->used + 1 + sizeof(std::uint32_t);
  for (std::size_t i = 0; i < count; ++i) {
    // Leaves a gap for the count taken, known only at the commit. The room is stored now, as
    // content_parts_commit is not given it and needs it to find the next part.
    at += sizeof(std::uint32_t);
    put(at, static_cast<std::uint32_t>(rooms[i]));
    outs[i] = reinterpret_cast<std::uint8_t*>(at);
    at += rooms[i];
  }
}

void content_parts_commit(RecordQueue& queue, std::size_t count, const std::size_t* taken) {
  char* at = queue.filling->bytes.get() + queue.filling->used;
  *at++ = static_cast<char>(Event::content_parts);
  put(at, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    put(at, static_cast<std::uint32_t>(taken[i]));
    std::uint32_t part_room = 0;
    std::memcpy(&part_room, at, sizeof part_room);
    at += sizeof part_room + part_room;
  }
  commit(queue, at);
}

void queue_content_end(RecordQueue& queue) { queue_event(queue, Event::content_end); }

void queue_node(RecordQueue& queue, const NodeValues& node, std::string_view name,
                std::string_view type) {
  // Makes sure that the longest node fits an empty block, as room() relies on.
  static_assert(1 + sizeof(NodeValues) + 2 * sizeof(std::uint32_t) + 2 * kMaxString <= kBlockBytes);
  char* at = room(queue, 1 + sizeof node + 2 * sizeof(std::uint32_t) + name.size() + type.size());
  *at++ = static_cast<char>(Event::node);
  put(at, node);
  put(at, static_cast<std::uint32_t>(name.size()));
  put(at, static_cast<std::uint32_t>(type.size()));
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  std::memcpy(at, type.data(), type.size());
  commit(queue, at + type.size());
}

RecordWriter& finish_records(RecordQueue& queue) {
  if (!workers_running(queue.writer_thread)) {
    write_block(queue, *queue.filling);
    queue.filling->used = 0;
    return queue.writer;
  }
  {
    std::lock_guard<std::mutex> held(queue.lock);
    queue.filling->holds = 1;
    queue.full.push_back(queue.filling);
    // Set together with the last block, which may be empty or partly filled, so the writer takes
    // it before it ends.
    queue.finished = true;
  }
  queue.changed.notify_all();
  join_workers(queue.writer_thread);
  if (workers_running(queue.digesters)) {
    {
      // An array the reading stopped in ends here; its digest goes nowhere.
      std::unique_lock<std::mutex> held(queue.lock);
      for (const std::unique_ptr<DigestJob>& job : queue.jobs) job->ended = true;
      queue.digest_work.notify_all();
      // Must come before stop_digesters, since a digest thread told to stop leaves the jobs still
      // open undone.
      queue.changed.wait(held, [&queue] {
        return std::all_of(queue.jobs.begin(), queue.jobs.end(),
                           [](const std::unique_ptr<DigestJob>& job) { return job->done; });
      });
    }
    stop_digesters(queue);
    for (const std::unique_ptr<DigestJob>& job : queue.jobs) place_digest(queue, *job);
    queue.jobs.clear();
  }
  // The threads have been joined, so `thrown` is read without the lock.
  if (queue.thrown) std::rethrow_exception(queue.thrown);
  return queue.writer;
}
