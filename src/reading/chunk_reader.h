#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "memory/aligned_buffer.h"
#include "system/threads.h"

// A buffer chunks are read into, on a cache line as every buffer the
// kernel copies into is.
using ChunkBuffer = AlignedBuffer<char>;

// A buffer of `size` bytes; throws std::bad_alloc where there is no memory.
inline ChunkBuffer make_chunk_buffer(std::size_t size) { return make_aligned_buffer<char>(size); }

// One chunk read from the document: how many bytes, or why there are none.
struct ChunkRead {
  std::ptrdiff_t got = 0;  // bytes read; 0 at the end of the input, -1 on an error or a signal
  int error = 0;           // errno of a failed read
  int signal = 0;          // a signal that arrived on the interrupt descriptor
};

// Waits until `fd` can be read, or a signal comes on `interrupt_fd` (-1 for
// none), or `wake_fd` (-1 for none) is written to, then reads up to `size`
// bytes into `into`. A wake-up reads nothing and returns got == -1.
ChunkRead read_chunk(int fd, int interrupt_fd, int wake_fd, char* into, std::size_t size);

// Chunks read ahead at most from a stream: the reading and the parsing each
// go at a speed that varies from chunk to chunk, and with room for a few the
// one need not wait for the other each time it is a little behind.
inline constexpr std::size_t kChunksAhead = 3;
// From a regular file, read at offsets by several threads at once: one more
// than the threads, so that each has a chunk to read into while the oldest
// waits to be taken.
inline constexpr std::size_t kMaxFileReaders = 3;
inline constexpr std::size_t kMaxChunksAhead = kMaxFileReaders + 1;

enum class ChunkState : std::uint8_t { free, reading, ready };

// Reads the next chunks of the document on threads of their own while the
// one before is parsed, so that copying the document out of the file system
// overlaps the work on it. A stream is read by one thread in turn; a regular
// file by several, each chunk at its offset, as the kernel's copy of one
// stream alone goes slower than the parsing.
struct ChunkReader {
  int fd = -1;
  int interrupt_fd = -1;
  int wake = -1;  // an eventfd (owned): written to stop a thread waiting for input
  std::size_t size = 0;
  bool by_offset = false;  // a regular file, read with pread
  std::size_t ring = 0;    // chunks in the ring

  std::mutex lock;
  std::condition_variable claimable;  // for the reading threads
  std::condition_variable readable;   // for the one taking chunks
  // A ring: chunk number n (in the document's order) goes in slot n % ring;
  // `taken` chunks have been taken so far, and `claimed` given to a thread
  // to read, the one before `claimed` at `next_offset`.
  std::array<ChunkBuffer, kMaxChunksAhead> buffers;
  std::array<ChunkRead, kMaxChunksAhead> reads;
  std::array<ChunkState, kMaxChunksAhead> states{};
  std::array<off_t, kMaxChunksAhead> offsets{};
  std::uint64_t taken = 0;
  std::uint64_t claimed = 0;
  off_t next_offset = 0;
  // The end, or from a file a chunk short of `size` (which the file may
  // have grown past since), has been read: nothing after it is read until
  // it is taken.
  bool ended = false;
  bool stopping = false;
  int sleeping = 0;  // reading threads waiting on `claimable`
  // `taken` as the reading threads watch it a moment before they sleep.
  std::atomic<std::uint64_t> taken_count = 0;
  WorkerThreads readers;

  ChunkReader() = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  ~ChunkReader();
};

// A reader of `size`-byte chunks started on `fd`, or nothing where no thread
// (or eventfd) can be had, or only one CPU.
std::unique_ptr<ChunkReader> start_chunk_reader(int fd, int interrupt_fd, std::size_t size);

// The same for a descriptor of a regular file from its current offset,
// which it leaves as it is, read on up to kMaxFileReaders threads; on
// anything else, as start_chunk_reader without an interrupt descriptor.
std::unique_ptr<ChunkReader> start_file_chunk_reader(int fd, std::size_t size);

// Waits for the next chunk read ahead and swaps it with `spent`, the buffer
// just parsed, which a later read goes into.
ChunkRead take_chunk(ChunkReader& reader, ChunkBuffer& spent);
