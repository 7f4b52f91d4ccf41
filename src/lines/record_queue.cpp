#include "lines/record_queue.h"

#include <cstring>
#include <system_error>

#include "reading/chunk_reader.h"
#include "reading/document_reader.h"

namespace {

// Room for the largest event, a node with the longest name and type.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
constexpr std::size_t kMaxBlocks = 4;

enum class Event : char {
  subtree_start = 'D',
  content_start = 'A',
  content_bytes = 'B',
  content_parts = 'P',
  content_end = 'Z',
  node = 'N',
};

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

std::string_view get_text(const char*& at, std::uint32_t length) {
  std::string_view text(at, length);
  at += length;
  return text;
}

// Writes the block's events, up to the first node whose line could not be
// spooled: the reading would have stopped there.
void write_block(RecordWriter& writer, const RecordBlock& block) {
  const char* at = block.bytes.get();
  const char* const end = at + block.used;
  while (at < end) {
    switch (static_cast<Event>(*at++)) {
      case Event::subtree_start:
        write_subtree_start(writer);
        break;
      case Event::content_start:
        write_content_start(writer);
        break;
      case Event::content_bytes: {
        auto n = get<std::uint32_t>(at);
        write_content_bytes(writer, reinterpret_cast<const std::uint8_t*>(at), n);
        at += n;
        break;
      }
      case Event::content_parts: {
        auto count = get<std::uint32_t>(at);
        for (std::uint32_t i = 0; i < count; ++i) {
          auto n = get<std::uint32_t>(at);
          auto part_room = get<std::uint32_t>(at);
          write_content_bytes(writer, reinterpret_cast<const std::uint8_t*>(at), n);
          at += part_room;
        }
        break;
      }
      case Event::content_end:
        write_content_end(writer);
        break;
      case Event::node: {
        auto node = get<NodeValues>(at);
        auto name_length = get<std::uint32_t>(at);
        auto type_length = get<std::uint32_t>(at);
        std::string_view name = get_text(at, name_length);
        std::string_view type = get_text(at, type_length);
        write_node(writer, node, name, type);
        if (writer_failed(writer)) return;
        break;
      }
    }
  }
}

void write_blocks(RecordQueue& queue) {
  std::unique_lock<std::mutex> held(queue.lock);
  for (;;) {
    queue.changed.wait(
        held, [&queue] { return queue.stopping || queue.finished || !queue.full.empty(); });
    if (queue.stopping || queue.full.empty()) return;
    RecordBlock block = std::move(queue.full.front());
    queue.full.pop_front();
    bool write = !queue.failed.load(std::memory_order_relaxed);
    held.unlock();
    std::exception_ptr thrown;
    if (write) {
      try {
        write_block(queue.writer, block);
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    held.lock();
    if (thrown) queue.thrown = thrown;
    if (thrown || writer_failed(queue.writer)) queue.failed.store(true, std::memory_order_relaxed);
    block.used = 0;
    queue.spare.push_back(std::move(block));
    queue.changed.notify_all();
  }
}

RecordBlock make_block() { return {std::make_unique_for_overwrite<char[]>(kBlockBytes), 0}; }

// Hands the filled block over and takes an empty one.
void hand_over(RecordQueue& queue) {
  if (!queue.thread.joinable()) {
    write_block(queue.writer, queue.filling);
    if (writer_failed(queue.writer)) queue.failed.store(true, std::memory_order_relaxed);
    queue.filling.used = 0;
    return;
  }
  std::unique_lock<std::mutex> held(queue.lock);
  queue.full.push_back(std::move(queue.filling));
  queue.changed.notify_all();
  if (queue.spare.empty() && queue.blocks < kMaxBlocks) {
    ++queue.blocks;
    held.unlock();
    queue.filling = make_block();
    return;
  }
  queue.changed.wait(held, [&queue] { return !queue.spare.empty(); });
  queue.filling = std::move(queue.spare.front());
  queue.spare.pop_front();
}

// Room for `n` bytes of events in the block being filled.
char* room(RecordQueue& queue, std::size_t n) {
  if (kBlockBytes - queue.filling.used < n) hand_over(queue);
  return queue.filling.bytes.get() + queue.filling.used;
}

void commit(RecordQueue& queue, const char* end) {
  queue.filling.used = static_cast<std::size_t>(end - queue.filling.bytes.get());
}

void queue_event(RecordQueue& queue, Event event) {
  char* at = room(queue, 1);
  *at++ = static_cast<char>(event);
  commit(queue, at);
}

}  // namespace

RecordQueue::~RecordQueue() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

std::unique_ptr<RecordQueue> start_record_queue(const LinesOptions& options,
                                                const std::string& spool_directory) {
  auto queue = std::make_unique<RecordQueue>();
  queue->writer = make_record_writer(options, spool_directory);
  queue->filling = make_block();
  queue->blocks = 1;
  if (runs_on_one_cpu()) return queue;
  try {
    queue->thread = std::thread(write_blocks, std::ref(*queue));
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes, or on memory): write in turn.
  }
  return queue;
}

void queue_subtree_start(RecordQueue& queue) { queue_event(queue, Event::subtree_start); }

void queue_content_start(RecordQueue& queue) { queue_event(queue, Event::content_start); }

void queue_content_bytes(RecordQueue& queue, const std::uint8_t* bytes, std::size_t n) {
  constexpr std::size_t kHeader = 1 + sizeof(std::uint32_t);
  while (n > 0) {
    if (kBlockBytes - queue.filling.used <= kHeader) hand_over(queue);
    std::size_t piece = std::min(n, kBlockBytes - queue.filling.used - kHeader);
    char* at = queue.filling.bytes.get() + queue.filling.used;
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
  if (kBlockBytes - queue.filling.used < kHeader + kContentRoom) hand_over(queue);
  room = kBlockBytes - queue.filling.used - kHeader;
  return reinterpret_cast<std::uint8_t*>(queue.filling.bytes.get() + queue.filling.used + kHeader);
}

void content_commit(RecordQueue& queue, std::size_t n) {
  if (n == 0) return;
  char* at = queue.filling.bytes.get() + queue.filling.used;
  *at++ = static_cast<char>(Event::content_bytes);
  put(at, static_cast<std::uint32_t>(n));
  commit(queue, at + n);
}

void content_parts_room(RecordQueue& queue, std::size_t count, const std::size_t* rooms,
                        std::uint8_t** outs) {
  std::size_t total = 1 + sizeof(std::uint32_t);
  for (std::size_t i = 0; i < count; ++i) total += 2 * sizeof(std::uint32_t) + rooms[i];
  room(queue, total);
  char* at = queue.filling.bytes.get() + queue.filling.used + 1 + sizeof(std::uint32_t);
  for (std::size_t i = 0; i < count; ++i) {
    at += sizeof(std::uint32_t);
    put(at, static_cast<std::uint32_t>(rooms[i]));
    outs[i] = reinterpret_cast<std::uint8_t*>(at);
    at += rooms[i];
  }
}

void content_parts_commit(RecordQueue& queue, std::size_t count, const std::size_t* taken) {
  char* at = queue.filling.bytes.get() + queue.filling.used;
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
  if (!queue.thread.joinable()) {
    write_block(queue.writer, queue.filling);
    queue.filling.used = 0;
    return queue.writer;
  }
  {
    std::lock_guard<std::mutex> held(queue.lock);
    queue.full.push_back(std::move(queue.filling));
    queue.finished = true;
  }
  queue.changed.notify_all();
  queue.thread.join();
  if (queue.thrown) std::rethrow_exception(queue.thrown);
  return queue.writer;
}
