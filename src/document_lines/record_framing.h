#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "document_lines/record_writer.h"
#include "system/work_queue.h"

// The handler's events on their way to the record writer, framed one after
// another in blocks: each event a kind byte and its fields, content bytes
// in place, so that one thread fills a block and another reads it back
// without a copy. A block holds the largest event, a node with the longest
// name and type. The writing functions write nothing and return false (or
// null, or 0) when the block has no room for the event: the caller hands the
// block over and tries again in an empty one.

inline constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
// The least room content_room gives: where a decoder writes bytes in place.
inline constexpr std::size_t kContentRoom = std::size_t{1} << 12;

// On a cache line of its own: the filling side writes `used` at every event,
// and a neighbour on the heap that another thread writes would take the line
// away from it each time.
struct alignas(64) RecordBlock {
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
  // The claims on it once filled: the writer's on its events, and each
  // digest piece's on its bytes. The last one gone makes it spare.
  std::atomic<int> holds = 0;
};

using SpareBlocks = WorkQueue<RecordBlock*>;

std::unique_ptr<RecordBlock> make_record_block();

// Drops one claim on a filled block; the last one empties it into `spare`.
void release_block(SpareBlocks& spare, RecordBlock& block);

// Each kind is also the byte that frames it.
enum class RecordEventKind : char {
  subtree_start = 'D',  // the first child of the next node with children begins
  content_start = 'A',
  content_bytes = 'B',
  content_end = 'Z',
  node = 'N',  // a node ends
};

// An event read back, pointing into its block.
struct RecordEvent {
  RecordEventKind kind = RecordEventKind::node;
  const std::uint8_t* bytes = nullptr;  // content_bytes
  std::size_t n = 0;
  NodeValues node;  // node
  std::string_view name;
  std::string_view type;
};

// The few that come with every node are framed here, inline, where the
// handler calls them.

// subtree_start, content_start or content_end: the kind byte alone.
inline bool frame_event(RecordBlock& block, RecordEventKind kind) {
  if (block.used == kBlockBytes) return false;
  block.bytes[block.used++] = static_cast<char>(kind);
  return true;
}

// The kind byte and the length of the bytes that follow.
inline constexpr std::size_t kBytesHeader = 1 + sizeof(std::uint32_t);

// As many of the `n` bytes as fit; how many.
inline std::size_t frame_content_bytes(RecordBlock& block, const std::uint8_t* bytes,
                                       std::size_t n) {
  std::size_t left = kBlockBytes - block.used;
  if (n == 0 || left <= kBytesHeader) return 0;
  std::size_t piece = std::min(n, left - kBytesHeader);
  char* at = block.bytes.get() + block.used;
  *at = static_cast<char>(RecordEventKind::content_bytes);
  auto length = static_cast<std::uint32_t>(piece);
  std::memcpy(at + 1, &length, sizeof length);
  std::memcpy(at + kBytesHeader, bytes, piece);
  block.used += kBytesHeader + piece;
  return piece;
}

// The kind byte, the node's values, the lengths of its name and type, and
// their bytes.
inline bool frame_node(RecordBlock& block, const NodeValues& node, std::string_view name,
                       std::string_view type) {
  std::size_t size = 1 + sizeof node + 2 * sizeof(std::uint32_t) + name.size() + type.size();
  if (kBlockBytes - block.used < size) return false;
  char* at = block.bytes.get() + block.used;
  *at++ = static_cast<char>(RecordEventKind::node);
  std::memcpy(at, &node, sizeof node);
  at += sizeof node;
  auto name_length = static_cast<std::uint32_t>(name.size());
  auto type_length = static_cast<std::uint32_t>(type.size());
  std::memcpy(at, &name_length, sizeof name_length);
  at += sizeof name_length;
  std::memcpy(at, &type_length, sizeof type_length);
  at += sizeof type_length;
  std::memcpy(at, name.data(), name.size());
  std::memcpy(at + name.size(), type.data(), type.size());
  block.used += size;
  return true;
}

// Room for at least kContentRoom content bytes, `room` of them, written in
// place and then framed by frame_content_commit.
std::uint8_t* frame_content_room(RecordBlock& block, std::size_t& room);
void frame_content_commit(RecordBlock& block, std::size_t n);
// The same for `count` runs of content bytes decoded apart, `rooms[i]`
// bytes of room each, at `outs[i]`, of which frame_parts_commit frames the
// first `taken[i]`.
bool frame_parts_room(RecordBlock& block, std::size_t count, const std::size_t* rooms,
                      std::uint8_t** outs);
void frame_parts_commit(RecordBlock& block, std::size_t count, const std::size_t* taken);

// Reading a block's events back in order: runs decoded apart come back as
// one content_bytes event each.
struct RecordCursor {
  const char* at = nullptr;
  const char* end = nullptr;
  std::uint32_t parts = 0;  // content runs left of the current event
};

RecordCursor record_cursor(const RecordBlock& block);
bool next_record_event(RecordCursor& cursor, RecordEvent& event);
