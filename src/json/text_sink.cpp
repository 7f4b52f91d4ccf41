/*
 * Collects text in a growing buffer and passes it on to a file descriptor or a consumer function,
 * or keeps it when neither is set. With a descriptor, long text can be held by reference: its
 * place among the buffered bytes is recorded, and a flush writes both in order. The first failed
 * write is kept in the sink's error, after which further text is counted but no longer written.
 */
#include "json/text_sink.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

TextSink make_fd_sink(int fd) {
  TextSink sink;
  sink.fd = fd;
  return sink;
}

TextSink make_consumer_sink(void (*consume)(void* context, std::string_view text), void* consumer) {
  TextSink sink;
  sink.consume = consume;
  sink.consumer = consumer;
  return sink;
}

TextSink make_memory_sink(std::size_t capacity) {
  TextSink sink;
  sink.data = std::make_unique_for_overwrite<char[]>(capacity);
  sink.capacity = capacity;
  return sink;
}

char* sink_reserve(TextSink& sink, std::size_t n) {
  if (sink.capacity - sink.size < n) {
    // Doubling keeps repeated appends cheap, and size + n covers a request larger than that.
    // Growth moves the buffer, so pointers and views from earlier calls stop being valid.
    std::size_t grown = std::max({sink.capacity * 2, sink.size + n, std::size_t{4096}});
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (sink.size != 0) std::memcpy(bigger.get(), sink.data.get(), sink.size);
    sink.data = std::move(bigger);
    sink.capacity = grown;
  }
  return sink.data.get() + sink.size;
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

namespace {

// Pieces held before the sink drains: enough to gather many rendered files
// in one write, few enough for one vector of writes.
constexpr std::size_t kMaxHeld = 64;
constexpr std::size_t kCopiedBelow = 4096;

// Writes all of the vector, retrying on interruption and short writes.
int write_vector(int fd, iovec* parts, std::size_t count) {
  while (count != 0) {
    ssize_t written = ::writev(fd, parts, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(written);
    // After 15 bytes of parts sized 10 and 20, the first part is dropped and the second resumes at
    // offset 5 with 15 left.
    while (count != 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count != 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 0;
}

void flush_gathered(TextSink& sink) {
  std::vector<iovec> parts;
  parts.reserve(2 * sink.held.size() + 1);
  std::size_t from = 0;
  auto add = [&parts](const char* data, std::size_t size) {
    if (size != 0) parts.push_back({const_cast<char*>(data), size});
  };
  // With 10 buffered bytes and two pieces both placed after 4, the parts are bytes 0 to 4, the two
  // pieces, then bytes 4 to 10; the empty slice between the pieces is skipped.
  for (const HeldPiece& piece : sink.held) {
    add(sink.data.get() + from, piece.after - from);
    add(piece.data, piece.size);
    from = piece.after;
  }
  add(sink.data.get() + from, sink.size - from);
  if (sink.error == 0) sink.error = write_vector(sink.fd, parts.data(), parts.size());
}

}  // namespace

void sink_flush(TextSink& sink) {
  if (sink.fd < 0) {
    // Text held by reference is copied at once without a descriptor.
    if (sink.consume != nullptr && sink.size != 0) {
      sink.consume(sink.consumer, sink_view(sink));
      sink.drained += sink.size;
      sink.size = 0;
    }
    return;
  }
  if (sink.held.empty()) {
    if (sink.error == 0) sink.error = write_all(sink.fd, sink_view(sink));
  } else {
    flush_gathered(sink);
  }
  // Counted and cleared even after a failed write, so the buffer stops growing and holders of
  // pieces see them as done.
  sink.drained += sink.size + sink.held_bytes;
  sink.pieces_done += sink.held.size();
  sink.held.clear();
  sink.held_bytes = 0;
  sink.size = 0;
}

void sink_append_held(TextSink& sink, std::string_view text) {
  // Short text is cheaper to copy than to gather as a piece of its own, and
  // is done with at once.
  if (sink.fd < 0 || text.size() < kCopiedBelow) {
    sink_append(sink, text);
    sink_maybe_drain(sink);
    return;
  }
  ++sink.pieces_added;
  // The current size is the piece's place: bytes buffered later come after it.
  sink.held.push_back({sink.size, text.data(), text.size()});
  sink.held_bytes += text.size();
  if (sink.held.size() >= kMaxHeld) {
    sink_flush(sink);
  } else {
    sink_maybe_drain(sink);
  }
}

void sink_append_direct(TextSink& sink, std::string_view text) {
  if (sink.fd < 0) {
    sink_append(sink, text);
    return;
  }
  // Flushing first keeps earlier text ahead of this one.
  sink_flush(sink);
  if (sink.error == 0) sink.error = write_all(sink.fd, text);
  sink.drained += text.size();
}

std::string_view sink_view(const TextSink& sink) { return {sink.data.get(), sink.size}; }
