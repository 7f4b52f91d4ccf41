#include "json/text_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

TextSink make_fd_sink(int fd) {
  TextSink sink;
  sink.fd = fd;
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

void sink_flush(TextSink& sink) {
  if (sink.fd < 0) return;
  if (sink.error == 0) sink.error = write_all(sink.fd, sink_view(sink));
  sink.drained += sink.size;
  sink.size = 0;
}

void sink_append_large(TextSink& sink, std::string_view text) {
  if (sink.fd < 0 || text.size() < sink.drain_at) {
    sink_append(sink, text);
    sink_maybe_drain(sink);
    return;
  }
  sink_flush(sink);
  if (sink.error == 0) sink.error = write_all(sink.fd, text);
  sink.drained += text.size();
}

std::string_view sink_view(const TextSink& sink) { return {sink.data.get(), sink.size}; }
