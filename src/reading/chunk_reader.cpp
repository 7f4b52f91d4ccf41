#include "reading/chunk_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "system/cpu_count.h"
#include "system/spin_wait.h"

namespace {

ChunkRead take_signal(int interrupt_fd) {
  signalfd_siginfo info{};
  if (::read(interrupt_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    return {-1, errno, 0};
  }
  return {-1, 0, static_cast<int>(info.ssi_signo)};
}

}  // namespace

ChunkRead read_chunk(int fd, int interrupt_fd, int wake_fd, char* into, std::size_t size) {
  if (interrupt_fd >= 0 || wake_fd >= 0) {
    pollfd watched[3] = {{interrupt_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = 0;
    do {
      ready = ::poll(watched, 3, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return {-1, errno, 0};
    if ((watched[0].revents & POLLIN) != 0) return take_signal(interrupt_fd);
    if ((watched[1].revents & POLLIN) != 0) return {-1, 0, 0};
  }
  for (;;) {
    ssize_t got = ::read(fd, into, size);
    if (got >= 0) return {got, 0, 0};
    if (errno != EINTR) return {-1, errno, 0};
  }
}

namespace {

// How long a reading thread waits, in pauses, for a chunk to be taken before
// it sleeps.
constexpr int kReaderSpins = 4000;

ChunkRead read_chunk_at(int fd, char* into, std::size_t size, off_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, into, size, offset);
    if (got >= 0) return {got, 0, 0};
    if (errno != EINTR) return {-1, errno, 0};
  }
}

bool slot_claimable(const ChunkReader& reader) {
  return !reader.ended && reader.claimed < reader.taken + reader.ring &&
         reader.states[reader.claimed % reader.ring] == ChunkState::free;
}

void read_ahead(ChunkReader& reader) {
  std::unique_lock<std::mutex> held(reader.lock);
  for (;;) {
    if (!reader.stopping && !slot_claimable(reader)) {
      // Waking a thread costs the one taking chunks more than the wait for
      // the next chunk taken most often lasts.
      std::uint64_t taken = reader.taken;
      held.unlock();
      spin_while(kReaderSpins, [&reader, taken] {
        return reader.taken_count.load(std::memory_order_relaxed) == taken;
      });
      held.lock();
      ++reader.sleeping;
      reader.claimable.wait(held, [&reader] { return reader.stopping || slot_claimable(reader); });
      --reader.sleeping;
    }
    if (reader.stopping) return;
    std::size_t slot = reader.claimed++ % reader.ring;
    off_t offset = reader.next_offset;
    if (reader.by_offset) reader.next_offset += static_cast<off_t>(reader.size);
    reader.offsets[slot] = offset;
    reader.states[slot] = ChunkState::reading;
    char* into = reader.buffers[slot].get();
    held.unlock();
    ChunkRead read = reader.by_offset ? read_chunk_at(reader.fd, into, reader.size, offset)
                                      : read_chunk(reader.fd, reader.interrupt_fd, reader.wake,
                                                   into, reader.size);
    held.lock();
    if (reader.stopping) return;
    reader.reads[slot] = read;
    reader.states[slot] = ChunkState::ready;
    // A file read short may have been read short at that moment only: what
    // the other threads read after it is read again from where it stopped.
    bool short_read = reader.by_offset && read.got < static_cast<std::ptrdiff_t>(reader.size);
    if (read.got <= 0 || short_read) reader.ended = true;
    // The one taking chunks waits for the oldest, or for every read to end.
    bool wanted = slot == reader.taken % reader.ring || reader.ended;
    held.unlock();
    if (wanted) reader.readable.notify_one();
    held.lock();
  }
}

bool none_reading(const ChunkReader& reader) {
  for (std::size_t slot = 0; slot < reader.ring; ++slot) {
    if (reader.states[slot] == ChunkState::reading) return false;
  }
  return true;
}

// After a file's chunk read short: the chunks read after it are dropped, and
// the reading goes on from where it stopped, as one read() after another
// would.
void read_on_after(ChunkReader& reader, std::unique_lock<std::mutex>& held, off_t offset) {
  reader.readable.wait(held, [&reader] { return none_reading(reader); });
  for (std::size_t slot = 0; slot < reader.ring; ++slot) reader.states[slot] = ChunkState::free;
  reader.claimed = reader.taken;
  reader.next_offset = offset;
  reader.ended = false;
}

std::unique_ptr<ChunkReader> make_reader(int fd, int interrupt_fd, std::size_t size,
                                         std::size_t ring) {
  auto reader = std::make_unique<ChunkReader>();
  reader->fd = fd;
  reader->interrupt_fd = interrupt_fd;
  reader->size = size;
  reader->ring = ring;
  for (std::size_t slot = 0; slot < ring; ++slot)
    reader->buffers[slot] = make_chunk_buffer(size + 1);
  return reader;
}

// Starts up to `wanted` threads; false when not even one could be had (a
// limit on processes, or on memory), where the reading is done in turn.
bool start_readers(ChunkReader& reader, std::size_t wanted) {
  return start_workers<read_ahead>(reader.readers, wanted, reader) > 0;
}

}  // namespace

ChunkReader::~ChunkReader() {
  if (workers_running(readers)) {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    claimable.notify_all();
    if (wake >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
    }
    join_workers(readers);
  }
  if (wake >= 0) ::close(wake);
}

std::unique_ptr<ChunkReader> start_chunk_reader(int fd, int interrupt_fd, std::size_t size) {
  if (runs_on_one_cpu()) return nullptr;
  std::unique_ptr<ChunkReader> reader = make_reader(fd, interrupt_fd, size, kChunksAhead);
  reader->wake = ::eventfd(0, EFD_CLOEXEC);
  if (reader->wake < 0 || !start_readers(*reader, 1)) return nullptr;
  return reader;
}

std::unique_ptr<ChunkReader> start_file_chunk_reader(int fd, std::size_t size) {
  struct stat status {};
  off_t start = -1;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return start_chunk_reader(fd, -1, size);
  std::size_t cpus = cpu_count();
  if (cpus == 1) return nullptr;
  // Beside them the parsing, its decoders and the record writer want CPUs
  // of their own.
  std::size_t threads = std::clamp<std::size_t>(cpus / 4, 1, kMaxFileReaders);
  std::unique_ptr<ChunkReader> reader = make_reader(fd, -1, size, threads + 1);
  reader->by_offset = true;
  reader->next_offset = start;
  if (!start_readers(*reader, threads)) return nullptr;
  return reader;
}

ChunkRead take_chunk(ChunkReader& reader, ChunkBuffer& spent) {
  // A signal ends the input at the next chunk taken, however far ahead the
  // reading has got.
  if (reader.interrupt_fd >= 0) {
    pollfd watched{reader.interrupt_fd, POLLIN, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0) {
      return take_signal(reader.interrupt_fd);
    }
  }
  std::unique_lock<std::mutex> held(reader.lock);
  std::size_t slot = reader.taken % reader.ring;
  reader.readable.wait(held, [&reader, slot] { return reader.states[slot] == ChunkState::ready; });
  ChunkRead read = reader.reads[slot];
  std::swap(reader.buffers[slot], spent);
  // The end stays where it is, to be taken again.
  if (read.got > 0) {
    reader.states[slot] = ChunkState::free;
    ++reader.taken;
    if (reader.by_offset && read.got < static_cast<std::ptrdiff_t>(reader.size)) {
      read_on_after(reader, held, reader.offsets[slot] + static_cast<off_t>(read.got));
      held.unlock();
      reader.claimable.notify_all();
      return read;
    }
    reader.taken_count.store(reader.taken, std::memory_order_relaxed);
    bool sleeping = reader.sleeping != 0;
    held.unlock();
    if (sleeping) reader.claimable.notify_one();
  }
  return read;
}
