#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

// A buffer chunks are read into. It starts on a cache line: the kernel's
// copy into a buffer that does not (as malloc gives one) is several times
// slower.
struct FreeChunkBuffer {
  void operator()(char* buffer) const { std::free(buffer); }
};
using ChunkBuffer = std::unique_ptr<char[], FreeChunkBuffer>;

// A buffer of `size` bytes; throws std::bad_alloc where there is no memory.
ChunkBuffer make_chunk_buffer(std::size_t size);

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

// Chunks read ahead at most: the reading and the parsing each go at a
// speed that varies from chunk to chunk, and with room for a few the one
// need not wait for the other each time it is a little behind.
inline constexpr std::size_t kChunksAhead = 3;

// Reads the next chunks of the document on a thread of its own while the
// one before is parsed, so that copying the document out of the file system
// overlaps the work on it.
struct ChunkReader {
  int fd = -1;
  int interrupt_fd = -1;
  int wake = -1;  // an eventfd (owned): written to stop the thread waiting for input
  std::size_t size = 0;

  std::mutex lock;
  std::condition_variable changed;
  // A ring: the `waiting` chunks from `first` on are read and wait to be
  // taken, in order; the next after them is being read into.
  std::array<ChunkBuffer, kChunksAhead> buffers;
  std::array<ChunkRead, kChunksAhead> reads;
  std::size_t first = 0;
  std::size_t waiting = 0;
  bool stopping = false;
  std::thread reader;

  ChunkReader() = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  ~ChunkReader();
};

// True when the process may run on one CPU only (its affinity mask, as
// taskset sets it): a thread of its own would only take turns with the main
// one there.
bool runs_on_one_cpu();

// A reader of `size`-byte chunks started on `fd`, or nothing where no thread
// (or eventfd) can be had, or only one CPU.
std::unique_ptr<ChunkReader> start_chunk_reader(int fd, int interrupt_fd, std::size_t size);

// Waits for the next chunk read ahead and swaps it with `spent`, the buffer
// just parsed, which a later read goes into.
ChunkRead take_chunk(ChunkReader& reader, ChunkBuffer& spent);
