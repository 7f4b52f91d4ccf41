/*
 * Frames events into a block by appending at `used`, and walks them back with a cursor. Content is
 * written in two steps: a room function hands out space past the header without moving `used`, and
 * the matching commit writes the header and moves it. Nothing else may be framed in the block
 * between the two, as both find their place from `used`. Once filled, a block is shared by counted
 * claims, and the last release puts it on the spare queue.
 */
#include "document_lines/record_framing.h"

#include <algorithm>
#include <cstring>

#include "reading/document_reader.h"
#include "system/invariant.h"

namespace {

// Runs decoded apart are one event: this byte, their count, and each run's
// length and room.
constexpr char kContentParts = 'P';

// Two strings of kMaxString still fit an empty block, so trying a node again in a fresh one
// succeeds.
static_assert(1 + sizeof(NodeValues) + 2 * sizeof(std::uint32_t) + 2 * kMaxString <= kBlockBytes);

// Copied with memcpy since fields follow strings and content of any length, and so may be
// unaligned.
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
  // Of three claims, the drops that see 3 and 2 return and the one that sees 1 resets the block.
  // Acquire-release makes the other holders' reads finish before that reset.
  int before = block.holds.fetch_sub(1, std::memory_order_acq_rel);
  FSJSON_ASSERT(before > 0);
  if (before != 1) return;
  block.used = 0;
  bool put_back = queue_put(spare, &block);
  FSJSON_ASSERT(put_back);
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
  *at++ = static_cast<char>(RecordEventKind::content_bytes);
  put(at, static_cast<std::uint32_t>(n));
  commit(block, at + n);
}

bool frame_parts_room(RecordBlock& block, std::size_t count, const std::size_t* rooms,
                      std::uint8_t** outs) {
  // For rooms of 100 and 50, the total is 5 + 108 + 58 = 171, with the outputs 13 and 121 bytes
  // past the tail.
  std::size_t total = kBytesHeader;
  for (std::size_t i = 0; i < count; ++i) total += 2 * sizeof(std::uint32_t) + rooms[i];
  if (free_room(block) < total) return false;
  char* at = tail(block) + kBytesHeader;
  for (std::size_t i = 0; i < count; ++i) {
    // Left for the run's taken length, which is known only at commit.
    at += sizeof(std::uint32_t);
    put(at, static_cast<std::uint32_t>(rooms[i]));
    outs[i] = reinterpret_cast<std::uint8_t*>(at);
    at += rooms[i];
  }
  return true;
}

void frame_parts_commit(RecordBlock& block, std::size_t count, const std::size_t* taken) {
  char* at = tail(block);
  *at++ = kContentParts;
  put(at, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    put(at, static_cast<std::uint32_t>(taken[i]));
    // The room stored earlier is read back, and the step is by room rather than by bytes taken,
    // since the runs were decoded at fixed places and stay there. Unused bytes remain as gaps.
    std::uint32_t part_room = 0;
    std::memcpy(&part_room, at, sizeof part_room);
    FSJSON_ASSERT(taken[i] <= part_room);
    at += sizeof part_room + part_room;
  }
  commit(block, at);
}

RecordCursor record_cursor(const RecordBlock& block) {
  return {block.bytes.get(), block.bytes.get() + block.used, 0};
}

bool next_record_event(RecordCursor& cursor, RecordEvent& event) {
  const char*& at = cursor.at;
  // Runs left from a parted frame come before any new kind byte is read. A run with 30 bytes taken
  // of 100 gives an event of 30, and the cursor moves on 100.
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
  char frame = *at++;
  if (frame == kContentParts) {
    cursor.parts = get<std::uint32_t>(at);
    return next_record_event(cursor, event);
  }
  event.kind = static_cast<RecordEventKind>(frame);
  switch (event.kind) {
    case RecordEventKind::subtree_start:
    case RecordEventKind::content_start:
    case RecordEventKind::content_end:
      return true;
    case RecordEventKind::content_bytes: {
      auto n = get<std::uint32_t>(at);
      event.bytes = reinterpret_cast<const std::uint8_t*>(at);
      event.n = n;
      at += n;
      return true;
    }
    case RecordEventKind::node: {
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
  // Reached only by a byte that is none of the kinds.
  FSJSON_ASSERT(false);
  return false;
}
