#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "reading/byte_block.h"
#include "reading/document_stream.h"
#include "system/threads.h"

// One part of a chunk's content text, decoded on its own.
struct DecodePiece {
  const char* first = nullptr;  // the chunk's first byte
  const char* start = nullptr;  // a comma, or for the first piece where the run begins
  const char* last = nullptr;   // the last byte it may look at
  const char* stop = nullptr;   // where its run stopped
  std::uint8_t* out = nullptr;
  std::size_t room = 0;
  std::size_t taken = 0;
};

inline constexpr std::size_t kMaxDecodePieces = 12;

// Threads that decode the byte runs of a large content array in parts, so
// that decoding keeps up with the reading and digesting around it. Each
// round's text is cut in more pieces than there are threads, and each thread
// (the parsing one too) takes the next piece left until none is: one that
// is late to wake, or slow, holds up the round by no more than one piece.
// The threads start when first needed, as many as there are CPUs to spare
// beside the parsing, the reading ahead and the one thread that takes the
// bytes on (up to three: more take CPUs the reading ahead and what takes the
// bytes want); with none, the calling thread decodes every part.
struct ContentDecoders {
  ByteRunDecoder decoder = ByteRunDecoder::portable;
  std::size_t wanted = 0;  // threads to start
  bool started = false;

  // This round's pieces, written before `claims` tells of them, and taken
  // by moving `claims` on: the round's number in the high 32 bits, its
  // count of pieces in the next 16, and the next piece to take in the low 16.
  std::array<DecodePiece, kMaxDecodePieces> pieces;
  std::atomic<std::uint64_t> claims = 0;
  std::atomic<std::size_t> finished = 0;  // pieces decoded in this round
  std::atomic<bool> stopping = false;

  // Where a thread sleeps once it has waited a while for the next round.
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<int> sleepers = 0;
  WorkerThreads threads;

  ContentDecoders() = default;
  ContentDecoders(const ContentDecoders&) = delete;
  ContentDecoders& operator=(const ContentDecoders&) = delete;
  ~ContentDecoders();
};

// As many decoding threads as there are CPUs to spare, up to three.
std::size_t spare_decoding_threads();

std::unique_ptr<ContentDecoders> make_content_decoders(
    ByteRunDecoder decoder, std::size_t threads = spare_decoding_threads());

// The least text left in a chunk that is worth decoding in parts, and the
// most decoded at once.
inline constexpr std::size_t kPartedRun = std::size_t{1} << 15;
inline constexpr std::size_t kPartedText = std::size_t{3} << 17;

// One round of a long run: where its pieces start, the most each may write,
// where each writes, and what each took that counts.
struct PartedRound {
  const char* last = nullptr;  // the last byte of text decoded at once
  std::size_t count = 0;
  std::array<const char*, kMaxDecodePieces> starts{};
  std::array<std::size_t, kMaxDecodePieces> rooms{};
  std::array<std::uint8_t*, kMaxDecodePieces> outs{};
  std::array<std::size_t, kMaxDecodePieces> taken{};
  std::size_t used = 0;  // the pieces, from the first, whose bytes count
};

// Starts the threads when first called, then cuts the text from the
// stream's position (up to kPartedText of it) into pieces and says in
// `round` how much room each needs; the caller then sets their `outs`.
void plan_parted_round(ContentDecoders& decoders, const DocumentStream& in, PartedRound& round);

// Decodes the planned pieces, each into its own room, taking bytes as
// take_byte_run does (every element up to the first that is not a plain
// byte, or that might go on past the text decoded at once); leaves the
// stream after the last element taken and in `round` the bytes of each
// piece that count, in order.
void run_parted_round(ContentDecoders& decoders, DocumentStream& in, PartedRound& round);
