#include "document_lines/record_framing.h"

#include <algorithm>
#include <cstring>

#include "reading/document_reader.h"
#include "system/invariant.h"

namespace {

// The kind byte of each framed event; runs decoded apart are one event
// with their count, each run its length and its room.
enum class Frame : char {
  subtree_start = 'D',
  content_start = 'A',
  content_bytes = 'B',
  content_parts = 'P',
  content_end = 'Z',
  node = 'N',
};

constexpr std::size_t kBytesHeader = 1 + sizeof(std::uint32_t);

static_assert(1 + sizeof(NodeValues) + 2 * sizeof(std::uint32_t) + 2 * kMaxString <= kBlockBytes);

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

std::size_t free_room(const RecordBlock& block) { return kBlockBytes - block.used; }

char* tail(RecordBlock& block) { return block.bytes.get() + block.used; }

void commit(RecordBlock& block, const char* end) {
  block.used = static_cast<std::size_t>(end - block.bytes.get());
  FSJSON_ASSERT(block.used <= kBlockBytes);
}

}  // namespace

std::unique_ptr<RecordBlock> make_record_block() {
  auto block = std::make_unique<RecordBlock>();
  block->bytes = std::make_unique_for_overwrite<char[]>(kBlockBytes);
  return block;
}

void release_block(SpareBlocks& spare, RecordBlock& block) {
  int before = block.holds.fetch_sub(1, std::memory_order_acq_rel);
  FSJSON_ASSERT(before > 0);
  if (before != 1) return;
  block.used = 0;
  bool put_back = queue_put(spare, &block);
  FSJSON_ASSERT(put_back);
}

bool frame_event(RecordBlock& block, RecordEventKind kind) {
  if (free_room(block) < 1) return false;
  Frame frame = kind == RecordEventKind::subtree_start   ? Frame::subtree_start
                : kind == RecordEventKind::content_start ? Frame::content_start
                                                         : Frame::content_end;
  FSJSON_ASSERT(kind == RecordEventKind::subtree_start || kind == RecordEventKind::content_start ||
                kind == RecordEventKind::content_end);
  char* at = tail(block);
  *at++ = static_cast<char>(frame);
  commit(block, at);
  return true;
}

std::size_t frame_content_bytes(RecordBlock& block, const std::uint8_t* bytes, std::size_t n) {
  if (n == 0 || free_room(block) <= kBytesHeader) return 0;
  std::size_t piece = std::min(n, free_room(block) - kBytesHeader);
  char* at = tail(block);
  *at++ = static_cast<char>(Frame::content_bytes);
  put(at, static_cast<std::uint32_t>(piece));
  std::memcpy(at, bytes, piece);
  commit(block, at + piece);
  return piece;
}

std::uint8_t* frame_content_room(RecordBlock& block, std::size_t& room) {
  if (free_room(block) < kBytesHeader + kContentRoom) return nullptr;
  room = free_room(block) - kBytesHeader;
  return reinterpret_cast<std::uint8_t*>(tail(block) + kBytesHeader);
}

void frame_content_commit(RecordBlock& block, std::size_t n) {
  if (n == 0) return;
  FSJSON_ASSERT(n <= free_room(block) - kBytesHeader);
  char* at = tail(block);
  *at++ = static_cast<char>(Frame::content_bytes);
  put(at, static_cast<std::uint32_t>(n));
  commit(block, at + n);
}

bool frame_parts_room(RecordBlock& block, std::size_t count, const std::size_t* rooms,
                      std::uint8_t** outs) {
  std::size_t total = kBytesHeader;
  for (std::size_t i = 0; i < count; ++i) total += 2 * sizeof(std::uint32_t) + rooms[i];
  if (free_room(block) < total) return false;
  char* at = tail(block) + kBytesHeader;
  for (std::size_t i = 0; i < count; ++i) {
    at += sizeof(std::uint32_t);
    put(at, static_cast<std::uint32_t>(rooms[i]));
    outs[i] = reinterpret_cast<std::uint8_t*>(at);
    at += rooms[i];
  }
  return true;
}

void frame_parts_commit(RecordBlock& block, std::size_t count, const std::size_t* taken) {
  char* at = tail(block);
  *at++ = static_cast<char>(Frame::content_parts);
  put(at, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    put(at, static_cast<std::uint32_t>(taken[i]));
    std::uint32_t part_room = 0;
    std::memcpy(&part_room, at, sizeof part_room);
    FSJSON_ASSERT(taken[i] <= part_room);
    at += sizeof part_room + part_room;
  }
  commit(block, at);
}

bool frame_node(RecordBlock& block, const NodeValues& node, std::string_view name,
                std::string_view type) {
  std::size_t size = 1 + sizeof node + 2 * sizeof(std::uint32_t) + name.size() + type.size();
  if (free_room(block) < size) return false;
  char* at = tail(block);
  *at++ = static_cast<char>(Frame::node);
  put(at, node);
  put(at, static_cast<std::uint32_t>(name.size()));
  put(at, static_cast<std::uint32_t>(type.size()));
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  std::memcpy(at, type.data(), type.size());
  commit(block, at + type.size());
  return true;
}

RecordCursor record_cursor(const RecordBlock& block) {
  return {block.bytes.get(), block.bytes.get() + block.used, 0};
}

bool next_record_event(RecordCursor& cursor, RecordEvent& event) {
  const char*& at = cursor.at;
  if (cursor.parts != 0) {
    --cursor.parts;
    auto n = get<std::uint32_t>(at);
    auto part_room = get<std::uint32_t>(at);
    event.kind = RecordEventKind::content_bytes;
    event.bytes = reinterpret_cast<const std::uint8_t*>(at);
    event.n = n;
    at += part_room;
    return true;
  }
  if (at >= cursor.end) return false;
  switch (static_cast<Frame>(*at++)) {
    case Frame::subtree_start:
      event.kind = RecordEventKind::subtree_start;
      return true;
    case Frame::content_start:
      event.kind = RecordEventKind::content_start;
      return true;
    case Frame::content_end:
      event.kind = RecordEventKind::content_end;
      return true;
    case Frame::content_bytes: {
      auto n = get<std::uint32_t>(at);
      event.kind = RecordEventKind::content_bytes;
      event.bytes = reinterpret_cast<const std::uint8_t*>(at);
      event.n = n;
      at += n;
      return true;
    }
    case Frame::content_parts:
      cursor.parts = get<std::uint32_t>(at);
      return next_record_event(cursor, event);
    case Frame::node: {
      event.kind = RecordEventKind::node;
      event.node = get<NodeValues>(at);
      auto name_length = get<std::uint32_t>(at);
      auto type_length = get<std::uint32_t>(at);
      event.name = std::string_view(at, name_length);
      at += name_length;
      event.type = std::string_view(at, type_length);
      at += type_length;
      return true;
    }
  }
  FSJSON_ASSERT(false);
  return false;
}
