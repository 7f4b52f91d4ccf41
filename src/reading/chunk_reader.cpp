#include "reading/chunk_reader.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>

ChunkBuffer make_chunk_buffer(std::size_t size) {
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, 64, size) != 0) throw std::bad_alloc();
  return ChunkBuffer(static_cast<char*>(buffer));
}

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

void read_ahead(ChunkReader& reader) {
  std::unique_lock<std::mutex> held(reader.lock);
  for (;;) {
    reader.changed.wait(held,
                        [&reader] { return reader.stopping || reader.waiting < kChunksAhead; });
    if (reader.stopping) return;
    // Taking a chunk moves `first` on by one and `waiting` back by one, so
    // this slot stays the one after those waiting while it is read into.
    std::size_t slot = (reader.first + reader.waiting) % kChunksAhead;
    char* into = reader.buffers[slot].get();
    held.unlock();
    ChunkRead read = read_chunk(reader.fd, reader.interrupt_fd, reader.wake, into, reader.size);
    held.lock();
    if (reader.stopping) return;
    reader.reads[slot] = read;
    ++reader.waiting;
    reader.changed.notify_all();
    if (read.got <= 0) return;
  }
}

}  // namespace

ChunkReader::~ChunkReader() {
  if (reader.joinable()) {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    changed.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
    reader.join();
  }
  if (wake >= 0) ::close(wake);
}

bool runs_on_one_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
}

std::unique_ptr<ChunkReader> start_chunk_reader(int fd, int interrupt_fd, std::size_t size) {
  if (runs_on_one_cpu()) return nullptr;
  auto reader = std::make_unique<ChunkReader>();
  reader->fd = fd;
  reader->interrupt_fd = interrupt_fd;
  reader->size = size;
  reader->wake = ::eventfd(0, EFD_CLOEXEC);
  if (reader->wake < 0) return nullptr;
  for (ChunkBuffer& buffer : reader->buffers) buffer = make_chunk_buffer(size + 1);
  try {
    reader->reader = std::thread(read_ahead, std::ref(*reader));
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes, or on memory): read in turn.
    return nullptr;
  }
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
  reader.changed.wait(held, [&reader] { return reader.waiting != 0; });
  ChunkRead read = reader.reads[reader.first];
  std::swap(reader.buffers[reader.first], spent);
  // The end stays where it is, to be taken again.
  if (read.got > 0) {
    reader.first = (reader.first + 1) % kChunksAhead;
    --reader.waiting;
  }
  reader.changed.notify_all();
  return read;
}
