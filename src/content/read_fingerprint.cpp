/*
 * Reduces what was read to one 64-bit value. fingerprint_add cuts each run into 32-byte blocks,
 * mixes them into four lanes and holds the rest in pending until more bytes or a jump in offset
 * arrive. fingerprint_value then folds the lanes together.
 */
#include "content/read_fingerprint.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15U;

std::uint64_t mix(std::uint64_t lane, std::uint64_t word) {
  lane = (lane ^ word) * kMultiplier;
  return lane ^ (lane >> 29);
}

// Four lanes at once: their multiplications do not wait on each other.
void mix_block(ReadFingerprint& fingerprint, const std::uint8_t* block) {
  // Words are taken in the machine's byte order, so values compare only between machines that
  // share it.
  std::array<std::uint64_t, 4> words{};
  std::memcpy(words.data(), block, sizeof words);
  for (std::size_t lane = 0; lane < 4; ++lane) {
    fingerprint.lanes[lane] = mix(fingerprint.lanes[lane], words[lane]);
  }
}

// Mixes in the bytes short of a block, and how many there were.
void mix_pending(ReadFingerprint& fingerprint) {
  std::fill(fingerprint.pending.begin() + static_cast<std::ptrdiff_t>(fingerprint.pending_size),
            fingerprint.pending.end(), std::uint8_t{0});
  mix_block(fingerprint, fingerprint.pending.data());
  // The zero fill makes a tail of one zero byte and one of two the same block; the counts 1 and 2
  // keep them apart.
  fingerprint.lanes[0] = mix(fingerprint.lanes[0], fingerprint.pending_size);
  fingerprint.pending_size = 0;
}

}  // namespace

void fingerprint_add(ReadFingerprint& fingerprint, std::int64_t at,
                     std::span<const std::uint8_t> bytes) {
  if (at != fingerprint.next) {
    // A new run: where it starts is part of what was read.
    if (fingerprint.pending_size != 0) mix_pending(fingerprint);
    fingerprint.lanes[1] = mix(fingerprint.lanes[1], static_cast<std::uint64_t>(at));
  }
  fingerprint.next = at + static_cast<std::int64_t>(bytes.size());
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  constexpr std::size_t kBlock = sizeof fingerprint.pending;
  if (fingerprint.pending_size != 0) {
    std::size_t taken = std::min(left, kBlock - fingerprint.pending_size);
    std::memcpy(fingerprint.pending.data() + fingerprint.pending_size, data, taken);
    fingerprint.pending_size += taken;
    data += taken;
    left -= taken;
    // Still short of a block: going on would let the copy at the end overwrite what is gathered
    // and reset its size.
    if (fingerprint.pending_size < kBlock) return;
    mix_block(fingerprint, fingerprint.pending.data());
    fingerprint.pending_size = 0;
  }
  for (; left >= kBlock; data += kBlock, left -= kBlock) mix_block(fingerprint, data);
  std::memcpy(fingerprint.pending.data(), data, left);
  fingerprint.pending_size = left;
}

std::uint64_t fingerprint_value(const ReadFingerprint& fingerprint) {
  // Works on a copy, since mix_pending empties pending and the caller may go on adding.
  ReadFingerprint last = fingerprint;
  mix_pending(last);
  std::uint64_t value = mix(last.lanes[0], static_cast<std::uint64_t>(last.next));
  for (std::size_t lane = 1; lane < 4; ++lane) value = mix(value, last.lanes[lane]);
  return value;
}
