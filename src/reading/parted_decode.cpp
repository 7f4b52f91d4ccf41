#include "reading/parted_decode.h"

#include <algorithm>
#include <cstring>

#include "reading/byte_run.h"
#include "system/cpu_count.h"
#include "system/spin_wait.h"

namespace {

constexpr std::size_t kMaxThreads = 3;
// How long a thread waits, in pauses, for the next round before it sleeps.
constexpr int kSpins = 16000;
// How far a piece may look past the start of the next: far enough to take
// the element that starts there, which tells that the two agree.
constexpr std::ptrdiff_t kOverlap = 64;
// How far from where a piece would start a comma is looked for.
constexpr std::ptrdiff_t kCommaSearch = 256;

constexpr std::uint64_t kRound = std::uint64_t{1} << 32;

void decode(ByteRunDecoder decoder, DecodePiece& piece) {
  const char* at = piece.start;
  piece.taken = take_byte_run_in(decoder, at, piece.first, piece.last, piece.out, piece.room);
  piece.stop = at;
}

// Takes and decodes pieces of the round `claims` tells of until none is left.
void decode_pieces(ContentDecoders& d) {
  std::uint64_t claims = d.claims.load(std::memory_order_acquire);
  for (;;) {
    std::uint64_t next = claims & 0xFFFF;
    if (next >= ((claims >> 16) & 0xFFFF)) return;
    if (d.claims.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      decode(d.decoder, d.pieces[next]);
      d.finished.fetch_add(1, std::memory_order_release);
      claims = d.claims.load(std::memory_order_acquire);
    }
  }
}

bool pieces_left(std::uint64_t claims) { return (claims & 0xFFFF) < ((claims >> 16) & 0xFFFF); }

void decode_for_others(ContentDecoders& d) {
  for (;;) {
    spin_while(kSpins, [&d] {
      return !pieces_left(d.claims.load(std::memory_order_relaxed)) &&
             !d.stopping.load(std::memory_order_relaxed);
    });
    if (!pieces_left(d.claims.load(std::memory_order_seq_cst))) {
      std::unique_lock<std::mutex> held(d.lock);
      d.sleepers.fetch_add(1, std::memory_order_seq_cst);
      d.changed.wait(held, [&d] {
        return d.stopping.load(std::memory_order_seq_cst) ||
               pieces_left(d.claims.load(std::memory_order_seq_cst));
      });
      d.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    if (d.stopping.load(std::memory_order_relaxed)) return;
    decode_pieces(d);
  }
}

void start_threads(ContentDecoders& d) {
  d.started = true;
  // Fewer when no more can be had: the ones there are do the work.
  (void)start_workers<decode_for_others>(d.threads, d.wanted, d);
}

// Where the pieces of the text from `at` to `last` begin: the first at `at`,
// each other at a comma near an even share of the text.
std::size_t split(const char* at, const char* last, std::size_t count, const char** starts) {
  starts[0] = at;
  std::size_t made = 1;
  auto length = static_cast<std::size_t>(last - at) + 1;
  for (std::size_t i = 1; i < count; ++i) {
    const char* target = at + i * length / count;
    const char* end = std::min(last - kOverlap, target + kCommaSearch);
    if (target <= starts[made - 1] || target >= end) continue;
    const auto* comma =
        static_cast<const char*>(std::memchr(target, ',', static_cast<std::size_t>(end - target)));
    if (comma != nullptr) starts[made++] = comma;
  }
  return made;
}

}  // namespace

ContentDecoders::~ContentDecoders() {
  {
    std::lock_guard<std::mutex> held(lock);
    stopping.store(true, std::memory_order_seq_cst);
  }
  changed.notify_all();
  join_workers(threads);
}

std::size_t spare_decoding_threads() {
  // One for the parsing thread, one for reading ahead, one for what takes
  // the bytes.
  std::size_t count = cpu_count();
  return std::min(count > 3 ? count - 3 : 0, kMaxThreads);
}

std::unique_ptr<ContentDecoders> make_content_decoders(ByteRunDecoder decoder,
                                                       std::size_t threads) {
  auto d = std::make_unique<ContentDecoders>();
  d->decoder = decoder;
  d->wanted = std::min(threads, kMaxThreads);
  return d;
}

void plan_parted_round(ContentDecoders& d, const DocumentStream& in, PartedRound& round) {
  if (!d.started) start_threads(d);
  round.last = std::min<const char*>(in.last, in.current + kPartedText - 1);
  // Three pieces a thread, but for one thread alone.
  std::size_t wanted = workers_running(d.threads) ? 3 * (d.threads.threads.size() + 1) : 1;
  round.count = split(in.current, round.last, wanted, round.starts.data());
  for (std::size_t i = 0; i < round.count; ++i) {
    const char* piece_last =
        i + 1 < round.count ? std::min(round.last, round.starts[i + 1] + kOverlap) : round.last;
    round.rooms[i] = static_cast<std::size_t>(piece_last - round.starts[i]) / 2 + 2;
  }
}

void run_parted_round(ContentDecoders& d, DocumentStream& in, PartedRound& round) {
  const std::size_t count = round.count;
  const auto& starts = round.starts;
  for (std::size_t i = 0; i < count; ++i) {
    DecodePiece& piece = d.pieces[i];
    piece.first = in.buffer.get();
    piece.start = starts[i];
    piece.last = i + 1 < count ? std::min(round.last, starts[i + 1] + kOverlap) : round.last;
    piece.out = round.outs[i];
    piece.room = round.rooms[i];
  }
  // Every piece of the round before has been decoded: no thread adds to
  // `finished` now.
  d.finished.store(0, std::memory_order_relaxed);
  std::uint64_t number = (d.claims.load(std::memory_order_relaxed) >> 32) + 1;
  d.claims.store(number * kRound | count << 16, std::memory_order_seq_cst);
  if (d.sleepers.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard<std::mutex> held(d.lock);
    d.changed.notify_all();
  }
  decode_pieces(d);
  while (d.finished.load(std::memory_order_acquire) != count) cpu_pause();
  // Each piece that reached the start of the next took the same elements
  // from there as the next one, which are dropped: one for each comma. One
  // that stopped before stopped where the whole run would have.
  std::size_t used = 0;
  while (used < count) {
    DecodePiece& piece = d.pieces[used];
    round.taken[used++] = piece.taken;
    in.current = const_cast<char*>(piece.stop);
    if (used == count || piece.stop < starts[used]) break;
    round.taken[used - 1] -= static_cast<std::size_t>(std::count(starts[used], piece.stop, ','));
  }
  round.used = used;
}
