#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// What one read of a file gave, as a value, so that a second read can be
// told apart from it without keeping the first one's bytes: the bytes of
// each run of data mixed with where the run starts. Runs cut into pieces
// anywhere mix alike. Not cryptographic: a writer is not an adversary here.
struct ReadFingerprint {
  std::array<std::uint64_t, 4> lanes{0xcbf29ce484222325U, 0x84222325cbf29ce4U, 0x9e3779b97f4a7c15U,
                                     0x7c159e3779b97f4aU};
  std::int64_t next = 0;  // where the bytes mixed so far end
  std::array<std::uint8_t, 32> pending{};
  std::size_t pending_size = 0;
};

// Mixes in `bytes`, read at `at`.
void fingerprint_add(ReadFingerprint& fingerprint, std::int64_t at,
                     std::span<const std::uint8_t> bytes);

// The value of everything mixed in.
std::uint64_t fingerprint_value(const ReadFingerprint& fingerprint);
