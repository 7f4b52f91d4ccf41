#include "document_lines/record_queue.h"

#include <optional>

#include "system/cpu_count.h"
#include "system/invariant.h"
#include "system/spin_wait.h"

namespace {

constexpr std::size_t kMaxBlocks = 4;
// The least a file's content takes to be digested on a thread of its own:
// below it, handing it over costs more than it saves.
constexpr std::uint64_t kDigestInline = std::uint64_t{1} << 17;
// Blocks made beyond kMaxBlocks while files are digested apart, whose bytes
// wait for their digest threads: as much as the writer gets ahead of them.
constexpr std::size_t kDigestBlocks = 12;
constexpr std::size_t kMostBlocks = kMaxBlocks + kDigestBlocks;
// How long the writer waits, in pauses, for the next block before it
// sleeps: waking it costs the filling side more than the wait most often
// lasts.
constexpr int kWriterSpins = 4000;

RecordBlock* make_block(std::vector<std::unique_ptr<RecordBlock>>& made) {
  return made.emplace_back(make_record_block()).get();
}

}  // namespace

// The content bytes of the array being written, from `block`: digested or
// formatted in turn, or past kDigestInline given to a digest job, which goes
// on from the digest of the bytes before.
void add_content(RecordQueue& queue, RecordBlock& block, const std::uint8_t* bytes, std::size_t n) {
  if (queue.current_ == nullptr) {
    bool apart =
        queue.array_bytes_ + n > kDigestInline && !queue.writer_.options.content && queue.threaded_;
    if (apart && !queue.digesters_tried_) {
      queue.digesters_tried_ = true;
      queue.digesting_ = start_digest_threads(queue.digests_, queue.spare_);
    }
    if (!apart || !queue.digesting_) {
      write_content_bytes(queue.writer_, bytes, n);
      queue.array_bytes_ += n;
      return;
    }
    queue.current_ = &begin_digest_job(queue.digests_, queue.writer_.digest);
  }
  queue.array_bytes_ += n;
  if (n != 0) add_digest_bytes(*queue.current_, block, bytes, n);
}

// Writes the block's events, up to the first node whose line could not be
// spooled: the reading would have stopped there.
void write_block(RecordQueue& queue, RecordBlock& block) {
  RecordWriter& writer = queue.writer_;
  RecordCursor cursor = record_cursor(block);
  RecordEvent event;
  while (next_record_event(cursor, event)) {
    switch (event.kind) {
      case RecordEventKind::subtree_start:
        write_subtree_start(writer);
        break;
      case RecordEventKind::content_start:
        write_content_start(writer);
        queue.array_bytes_ = 0;
        break;
      case RecordEventKind::content_bytes:
        add_content(queue, block, event.bytes, event.n);
        break;
      case RecordEventKind::content_end:
        queue.array_bytes_ = 0;
        queue.last_job_ = queue.current_;
        if (queue.current_ == nullptr) {
          write_content_end(writer);
          break;
        }
        // The line gets room for the digest, written there once known.
        writer.content_digest.fill('0');
        end_digest_job(*queue.current_);
        queue.current_ = nullptr;
        break;
      case RecordEventKind::node: {
        write_node(writer, event.node, event.name, event.type);
        DigestJob* job = queue.last_job_;
        queue.last_job_ = nullptr;
        if (job != nullptr && event.node.content_array && !event.node.has_children) {
          place_digest_at(*job, writer.digest_at);
        }
        if (writer_failed(writer)) return;
        break;
      }
    }
  }
}

void write_blocks(RecordQueue& queue) {
  for (;;) {
    std::uint64_t handed = queue.blocks_handed_.load(std::memory_order_relaxed);
    std::optional<RecordBlock*> block = queue_try_take(queue.full_);
    if (!block) {
      spin_while(kWriterSpins, [&queue, handed] {
        return queue.blocks_handed_.load(std::memory_order_relaxed) == handed;
      });
      block = queue_take(queue.full_);
    }
    if (!block || queue.stopping_.load(std::memory_order_relaxed)) return;
    if (!queue.failed_.load(std::memory_order_relaxed)) {
      try {
        write_block(queue, **block);
        place_digests(queue.digests_, queue.writer_.lines);
      } catch (...) {
        queue.thrown_ = std::current_exception();
        queue.failed_.store(true, std::memory_order_relaxed);
      }
      if (writer_failed(queue.writer_) || digests_failed(queue.digests_)) {
        queue.failed_.store(true, std::memory_order_relaxed);
      }
    }
    release_block(queue.spare_, **block);
  }
}

// Hands the filled block over and takes an empty one.
void hand_over(RecordQueue& queue) {
  if (!queue.threaded_) {
    write_block(queue, *queue.filling_);
    if (writer_failed(queue.writer_)) queue.failed_.store(true, std::memory_order_relaxed);
    queue.filling_->used = 0;
    return;
  }
  queue.filling_->holds.store(1, std::memory_order_relaxed);
  bool put = queue_put(queue.full_, queue.filling_);
  FSJSON_ASSERT(put);
  queue.blocks_handed_.fetch_add(1, std::memory_order_relaxed);
  std::optional<RecordBlock*> spare = queue_try_take(queue.spare_);
  std::size_t most = kMaxBlocks + (digest_jobs_open(queue.digests_) == 0 ? 0 : kDigestBlocks);
  if (!spare && queue.made_.size() < most) {
    queue.filling_ = make_block(queue.made_);
    return;
  }
  if (!spare) spare = queue_take(queue.spare_);
  FSJSON_ASSERT(spare.has_value());
  queue.filling_ = *spare;
}

RecordQueue::RecordQueue(const LinesOptions& options, const std::string& spool_directory)
    : spare_(kMostBlocks),
      full_(kMostBlocks),
      writer_(make_record_writer(options, spool_directory)) {
  filling_ = make_block(made_);
}

RecordQueue::~RecordQueue() {
  if (workers_running(writer_thread_)) {
    stopping_.store(true, std::memory_order_relaxed);
    queue_close(full_);
    join_workers(writer_thread_);
  }
}

std::unique_ptr<RecordQueue> start_record_queue(const LinesOptions& options,
                                                const std::string& spool_directory) {
  auto queue = std::make_unique<RecordQueue>(options, spool_directory);
  if (runs_on_one_cpu()) return queue;
  // Where no thread can be had (a limit on processes, or on memory), the
  // blocks are written in turn.
  // Set before the thread starts, which reads it.
  queue->threaded_ = true;
  if (start_workers<write_blocks>(queue->writer_thread_, 1, *queue) == 0) queue->threaded_ = false;
  return queue;
}

void queue_subtree_start(RecordQueue& queue) {
  if (!frame_event(*queue.filling_, RecordEventKind::subtree_start)) {
    hand_over(queue);
    (void)frame_event(*queue.filling_, RecordEventKind::subtree_start);
  }
}

void queue_content_start(RecordQueue& queue) {
  if (!frame_event(*queue.filling_, RecordEventKind::content_start)) {
    hand_over(queue);
    (void)frame_event(*queue.filling_, RecordEventKind::content_start);
  }
}

void queue_content_end(RecordQueue& queue) {
  if (!frame_event(*queue.filling_, RecordEventKind::content_end)) {
    hand_over(queue);
    (void)frame_event(*queue.filling_, RecordEventKind::content_end);
  }
}

void queue_content_bytes(RecordQueue& queue, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    std::size_t taken = frame_content_bytes(*queue.filling_, bytes, n);
    if (taken == 0) hand_over(queue);
    bytes += taken;
    n -= taken;
  }
}

std::uint8_t* content_room(RecordQueue& queue, std::size_t& room) {
  std::uint8_t* out = frame_content_room(*queue.filling_, room);
  if (out != nullptr) return out;
  hand_over(queue);
  out = frame_content_room(*queue.filling_, room);
  FSJSON_ASSERT(out != nullptr);
  return out;
}

void content_commit(RecordQueue& queue, std::size_t n) { frame_content_commit(*queue.filling_, n); }

void content_parts_room(RecordQueue& queue, std::size_t count, const std::size_t* rooms,
                        std::uint8_t** outs) {
  if (frame_parts_room(*queue.filling_, count, rooms, outs)) return;
  hand_over(queue);
  bool fits = frame_parts_room(*queue.filling_, count, rooms, outs);
  FSJSON_ASSERT(fits);
}

void content_parts_commit(RecordQueue& queue, std::size_t count, const std::size_t* taken) {
  frame_parts_commit(*queue.filling_, count, taken);
}

void queue_node(RecordQueue& queue, const NodeValues& node, std::string_view name,
                std::string_view type) {
  if (frame_node(*queue.filling_, node, name, type)) return;
  hand_over(queue);
  bool fits = frame_node(*queue.filling_, node, name, type);
  FSJSON_ASSERT(fits);
}

RecordWriter& finish_records(RecordQueue& queue) {
  if (!queue.threaded_) {
    write_block(queue, *queue.filling_);
    queue.filling_->used = 0;
    return queue.writer_;
  }
  queue.filling_->holds.store(1, std::memory_order_relaxed);
  bool put = queue_put(queue.full_, queue.filling_);
  FSJSON_ASSERT(put);
  queue.filling_ = nullptr;
  queue_close(queue.full_);
  join_workers(queue.writer_thread_);
  finish_digest_jobs(queue.digests_, queue.writer_.lines);
  if (queue.thrown_) std::rethrow_exception(queue.thrown_);
  return queue.writer_;
}
