/*
 * Stores packed lines back to back in blocks and finds them again by path. Adding a line grows the
 * table if need be, then probes it; only when the path is new are the bytes copied, their place
 * recorded and the slot filled, in that order. Lookups go through the same probe. No line's length
 * is stored: it follows from where the next line, or the block's used part, begins or ends.
 */
#include "snapshot_diff/path_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "system/invariant.h"

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// Reads the path's length in groups of seven bits, lowest first, a set high bit meaning more
// follow: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
std::string_view path_of(const PathIndex& index, std::uint32_t number) {
  const char* data = packed_bytes(index, number);
  std::uint64_t size = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*data++);
    size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return {data, size};
}

// The slot holding `path`, whose hash is `hash`, or the free one where it
// would go.
std::size_t probe(const PathIndex& index, std::string_view path, std::uint64_t hash) {
  // Needs a non-empty table whose size is a power of two; the search ends because adding always
  // leaves free slots.
  std::size_t mask = index.slots.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    std::uint64_t held = index.slots[slot];
    if (held == 0) return slot;
    if (held >> 32 == hash) {
      auto number = static_cast<std::uint32_t>((held & 0xFFFFFFFFu) - 1);
      if (path_of(index, number) == path) return slot;
    }
  }
}

// Doubles the table once it is three quarters full.
void grow(PathIndex& index) {
  std::size_t size = std::max<std::size_t>(index.slots.size() * 2, 1024);
  std::vector<std::uint64_t> old = std::move(index.slots);
  index.slots.assign(size, 0);
  std::size_t mask = size - 1;
  for (std::uint64_t held : old) {
    if (held == 0) continue;
    // The hash in the slot's upper half is enough to place it again, so no path is read.
    std::size_t slot = (held >> 32) & mask;
    while (index.slots[slot] != 0) slot = (slot + 1) & mask;
    index.slots[slot] = held;
  }
}

// Gives `n` contiguous bytes, since a line never spans blocks; one longer than kBlock gets a block
// of its own size. The caller advances `block_used`.
char* room(PathIndex& index, std::size_t n) {
  if (index.blocks.empty() || index.block_size - index.block_used < n) {
    if (!index.blocks.empty()) index.block_ends.push_back(index.block_used);
    std::size_t size = std::max(kBlock, n);
    index.blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    index.block_size = size;
    index.block_used = 0;
  }
  return index.blocks.back().get() + index.block_used;
}

}  // namespace

std::uint64_t path_hash(std::string_view path) {
  // Cut to 32 bits to fit a slot's upper half.
  return std::hash<std::string_view>{}(path)&0xFFFFFFFFu;
}

AddedLine add_packed_line(PathIndex& index, std::string_view packed, std::string_view path) {
  return add_packed_line(index, packed, path, path_hash(path));
}

AddedLine add_packed_line(PathIndex& index, std::string_view packed, std::string_view path,
                          std::uint64_t hash) {
  FSJSON_ASSERT(hash == path_hash(path));
  // Must precede the probe, as growing moves slots. With 1024 slots, it grows at 768 lines held.
  if (index.places.size() + 1 > index.slots.size() / 4 * 3) grow(index);
  std::size_t slot = probe(index, path, hash);
  if (index.slots[slot] != 0) {
    return {static_cast<std::uint32_t>((index.slots[slot] & 0xFFFFFFFFu) - 1), true};
  }
  // Keeps number + 1 within the slot's lower 32 bits.
  if (index.places.size() >= 0xFFFFFFFEu) throw std::bad_alloc();
  char* at = room(index, packed.size() + 1);
  at[0] = 0;
  std::memcpy(at + 1, packed.data(), packed.size());
  index.places.push_back(static_cast<std::uint64_t>(index.blocks.size() - 1) << 32 |
                         index.block_used);
  index.block_used += packed.size() + 1;
  auto number = static_cast<std::uint32_t>(index.places.size() - 1);
  index.slots[slot] = hash << 32 | (std::uint64_t{number} + 1);
  FSJSON_ASSERT(path_of(index, number) == path);
  return {number, false};
}

std::size_t packed_size(const PathIndex& index, std::uint32_t number) {
  std::uint64_t place = index.places[number];
  std::uint64_t block = place >> 32;
  std::size_t end = block < index.block_ends.size() ? index.block_ends[block] : index.block_used;
  // A next line in the same block ends this one: offsets 0 and 41 give 41 - 0 - 1 = 40 bytes, less
  // the status byte.
  if (number + 1u < index.places.size() && index.places[number + 1] >> 32 == block) {
    end = index.places[number + 1] & 0xFFFFFFFFu;
  }
  return end - (place & 0xFFFFFFFFu) - 1;
}

std::optional<std::uint32_t> find_packed_path(const PathIndex& index, std::string_view path) {
  // Before the first add there is no slot to probe.
  if (index.slots.empty()) return std::nullopt;
  std::uint64_t held = index.slots[probe(index, path, path_hash(path))];
  if (held == 0) return std::nullopt;
  return static_cast<std::uint32_t>((held & 0xFFFFFFFFu) - 1);
}
