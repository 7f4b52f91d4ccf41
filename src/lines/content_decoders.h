#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lines/record_queue.h"
#include "reading/byte_block.h"
#include "reading/document_stream.h"

// One part of a chunk's content text, decoded on its own.
struct DecodePiece {
  const char* start = nullptr;  // a comma, or for the first piece where the run begins
  const char* last = nullptr;   // the last byte it may look at
  const char* stop = nullptr;   // where its run stopped
  std::uint8_t* out = nullptr;
  std::size_t room = 0;
  std::size_t taken = 0;
};

// Threads that decode the byte runs of a large content array in parts, each
// part of a chunk on a CPU of its own, so that decoding keeps up with the
// reading and digesting around it. The threads start when first needed, as
// many as there are CPUs to spare beside the reading, the reading ahead and
// the record writer (up to two: more only wait on each other, and take CPUs
// the reading ahead and the digests want); with none, the calling thread
// decodes every part.
struct ContentDecoders {
  ByteRunDecoder decoder = ByteRunDecoder::portable;
  bool started = false;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<DecodePiece> pieces;  // this round's
  const char* first = nullptr;      // where this round's chunk begins
  std::size_t next = 0;             // the next piece to be decoded
  std::size_t finished = 0;         // pieces decoded in this round
  bool stopping = false;
  // Set with the lock held, and read without it by a thread that waits a
  // moment before it sleeps: waking one costs more than a part takes.
  std::atomic<std::uint64_t> rounds = 0;
  std::atomic<std::size_t> finished_pieces = 0;
  std::vector<std::thread> threads;

  ContentDecoders() = default;
  ContentDecoders(const ContentDecoders&) = delete;
  ContentDecoders& operator=(const ContentDecoders&) = delete;
  ~ContentDecoders();
};

std::unique_ptr<ContentDecoders> make_content_decoders();

// The least text left in a chunk that is worth decoding in parts, and the
// most decoded at once.
inline constexpr std::size_t kPartedRun = std::size_t{1} << 17;
inline constexpr std::size_t kPartedText = std::size_t{3} << 17;

// Takes from the stream bytes as take_byte_run does (every element up to the
// first that is not a plain byte, or that might go on past the text decoded
// at once), decoding the text in parts, straight into the queue.
void take_parted_run(ContentDecoders& decoders, DocumentStream& in, RecordQueue& queue);
