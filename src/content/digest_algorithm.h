#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// A digest as its algorithm gives it: bytes, formatted by whoever writes
// them. The algorithms the engine is given give this many.
inline constexpr std::size_t kDigestBytes = 32;
using DigestValue = std::array<std::uint8_t, kDigestBytes>;

// The digest a reader computes, as functions its caller chooses: the
// engine digests files without linking the library that does the digest,
// so that only a program that asks for digests links it (fsjson does not).
// Each function throws std::bad_alloc when the library cannot go on.
struct DigestAlgorithm {
  void* (*make)();  // a fresh state
  void (*free)(void* state);
  void (*begin)(void* state);
  void (*add)(void* state, const std::uint8_t* bytes, std::size_t n);
  // The digest of everything added since begin.
  DigestValue (*finish)(void* state);
};

struct DigestStateFree {
  const DigestAlgorithm* algorithm = nullptr;
  void operator()(void* state) const { algorithm->free(state); }
};

// One digest's state, computed piece by piece.
struct DigestState {
  const DigestAlgorithm* algorithm = nullptr;
  std::unique_ptr<void, DigestStateFree> state;
};

inline DigestState make_digest_state(const DigestAlgorithm& algorithm) {
  return {&algorithm, std::unique_ptr<void, DigestStateFree>(algorithm.make(), {&algorithm})};
}
inline void digest_begin(DigestState& digest) { digest.algorithm->begin(digest.state.get()); }
inline void digest_add(DigestState& digest, const std::uint8_t* bytes, std::size_t n) {
  digest.algorithm->add(digest.state.get(), bytes, n);
}
inline DigestValue digest_value(DigestState& digest) {
  return digest.algorithm->finish(digest.state.get());
}
