#include "lines/content_decoders.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "reading/byte_run.h"

namespace {

constexpr std::size_t kMaxPieces = 3;
// How long a thread waits, in pauses, for the next round before it sleeps.
constexpr int kSpins = 4000;
// How far a piece may look past the start of the next: far enough to take
// the element that starts there, which tells that the two agree.
constexpr std::ptrdiff_t kOverlap = 64;
// How far from where a piece would start a comma is looked for.
constexpr std::ptrdiff_t kCommaSearch = 256;

std::size_t spare_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  // One for this thread, one for reading ahead, one for the record writer.
  auto count = static_cast<std::size_t>(CPU_COUNT(&cpus));
  return count > 3 ? count - 3 : 0;
}

void decode(ByteRunDecoder decoder, const char* first, DecodePiece& piece) {
  const char* at = piece.start;
  piece.taken = take_byte_run_in(decoder, at, first, piece.last, piece.out, piece.room);
  piece.stop = at;
}

// Decodes pieces of this round until none is left; with the lock held.
void decode_pieces(ContentDecoders& d, std::unique_lock<std::mutex>& held) {
  while (d.next < d.pieces.size()) {
    DecodePiece& piece = d.pieces[d.next++];
    const char* first = d.first;
    held.unlock();
    decode(d.decoder, first, piece);
    held.lock();
    d.finished_pieces.store(++d.finished, std::memory_order_release);
    if (d.finished == d.pieces.size()) d.changed.notify_all();
  }
}

template <typename Ready>
void spin_until(Ready ready) {
  for (int i = 0; i < kSpins && !ready(); ++i) __builtin_ia32_pause();
}

void decode_for_others(ContentDecoders& d) {
  std::unique_lock<std::mutex> held(d.lock);
  for (;;) {
    auto work = [&d] { return d.stopping || d.next < d.pieces.size(); };
    if (!work()) {
      std::uint64_t round = d.rounds.load(std::memory_order_relaxed);
      held.unlock();
      spin_until([&d, round] { return d.rounds.load(std::memory_order_acquire) != round; });
      held.lock();
      d.changed.wait(held, work);
    }
    if (d.stopping) return;
    decode_pieces(d, held);
  }
}

void start_threads(ContentDecoders& d) {
  d.started = true;
  std::size_t wanted = std::min(spare_cpus(), kMaxPieces - 1);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      d.threads.emplace_back(decode_for_others, std::ref(d));
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are do the work.
      break;
    }
  }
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
    stopping = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
}

std::unique_ptr<ContentDecoders> make_content_decoders() {
  auto d = std::make_unique<ContentDecoders>();
  d->decoder = widest_decoder();
  d->pieces.reserve(kMaxPieces);
  return d;
}

void take_parted_run(ContentDecoders& d, DocumentStream& in, RecordQueue& queue) {
  if (!d.started) start_threads(d);
  const char* const last = std::min<const char*>(in.last, in.current + kPartedText - 1);
  const char* starts[kMaxPieces];
  std::size_t count = split(in.current, last, d.threads.size() + 1, starts);
  std::size_t rooms[kMaxPieces];
  std::uint8_t* outs[kMaxPieces];
  for (std::size_t i = 0; i < count; ++i) {
    const char* piece_last = i + 1 < count ? std::min(last, starts[i + 1] + kOverlap) : last;
    rooms[i] = static_cast<std::size_t>(piece_last - starts[i]) / 2 + 2;
  }
  content_parts_room(queue, count, rooms, outs);
  std::unique_lock<std::mutex> held(d.lock);
  d.pieces.clear();
  for (std::size_t i = 0; i < count; ++i) {
    DecodePiece piece;
    piece.start = starts[i];
    piece.last = i + 1 < count ? std::min(last, starts[i + 1] + kOverlap) : last;
    piece.out = outs[i];
    piece.room = rooms[i];
    d.pieces.push_back(piece);
  }
  d.first = in.buffer.get();
  d.next = 0;
  d.finished = 0;
  d.finished_pieces.store(0, std::memory_order_relaxed);
  d.rounds.fetch_add(1, std::memory_order_release);
  d.changed.notify_all();
  decode_pieces(d, held);
  if (d.finished != count) {
    held.unlock();
    spin_until([&d, count] { return d.finished_pieces.load(std::memory_order_acquire) == count; });
    held.lock();
    d.changed.wait(held, [&d] { return d.finished == d.pieces.size(); });
  }
  // Each piece that reached the start of the next took the same elements
  // from there as the next one, which are dropped: one for each comma. One
  // that stopped before stopped where the whole run would have.
  std::size_t taken[kMaxPieces];
  std::size_t used = 0;
  while (used < count) {
    DecodePiece& piece = d.pieces[used];
    taken[used++] = piece.taken;
    in.current = const_cast<char*>(piece.stop);
    if (used == count || piece.stop < starts[used]) break;
    taken[used - 1] -= static_cast<std::size_t>(std::count(starts[used], piece.stop, ','));
  }
  held.unlock();
  content_parts_commit(queue, used, taken);
}
