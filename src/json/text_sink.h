#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Text held elsewhere that goes to the descriptor in its place among the
// buffered bytes: after the first `after` of them.
struct HeldPiece {
  std::size_t after = 0;
  const char* data = nullptr;
  std::size_t size = 0;
};

// The one output buffer every writer appends to. With a descriptor it drains
// there whenever it passes `drain_at` bytes, so a large document never sits
// in memory whole; without one it keeps all the text for the caller.
struct TextSink {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  int fd = -1;  // -1: keep everything in memory, unless `consume` is set
  // Without a descriptor: where the text drains instead, a piece at a time
  // (a piece may end inside a line).
  void (*consume)(void* context, std::string_view text) = nullptr;
  void* consumer = nullptr;
  std::size_t drain_at = std::size_t{1} << 20;
  int error = 0;              // errno of the first failed write; later output is dropped
  std::uint64_t drained = 0;  // bytes handed to the descriptor so far
  // Text appended by reference, not yet drained: written with the buffer
  // in one gathered write, so large rendered text is never copied.
  std::vector<HeldPiece> held{};
  std::size_t held_bytes = 0;
  std::uint64_t pieces_added = 0;  // pieces appended by reference so far
  std::uint64_t pieces_done = 0;   // of those, the ones drained (or copied)
};

TextSink make_fd_sink(int fd);
// A sink that drains into `consume` as a descriptor sink drains into its
// descriptor.
TextSink make_consumer_sink(void (*consume)(void* context, std::string_view text), void* consumer);
// A sink that keeps its text, with room for `capacity` bytes to begin with.
TextSink make_memory_sink(std::size_t capacity);

// Room for at least `n` more bytes; write through the returned pointer and
// then call sink_commit with the end of what was written.
char* sink_reserve(TextSink& sink, std::size_t n);
inline void sink_commit(TextSink& sink, const char* end) {
  sink.size = static_cast<std::size_t>(end - sink.data.get());
}

inline void sink_append(TextSink& sink, std::string_view text) {
  char* out = sink_reserve(sink, text.size());
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  sink.size += text.size();
}

inline void sink_append(TextSink& sink, char c) {
  char* out = sink_reserve(sink, 1);
  *out = c;
  ++sink.size;
}

// Appends text that goes to the descriptor at once, after what is buffered,
// without being copied; without a descriptor it is copied.
void sink_append_direct(TextSink& sink, std::string_view text);

// Appends text that stays valid, where it is, until `pieces_done` passes
// the `pieces_added` this call leaves; with a descriptor it goes out without
// being copied, unless it is short; without one it is copied at once.
void sink_append_held(TextSink& sink, std::string_view text);

// Writes everything buffered to the descriptor or the consumer (no-op
// without either).
void sink_flush(TextSink& sink);

// Drains the buffer if it is bound to a descriptor or a consumer and has grown past its
// threshold.
inline void sink_maybe_drain(TextSink& sink) {
  if ((sink.fd >= 0 || sink.consume != nullptr) && sink.size + sink.held_bytes >= sink.drain_at) {
    sink_flush(sink);
  }
}

// Bytes appended so far, drained or not.
inline std::uint64_t sink_written(const TextSink& sink) {
  return sink.drained + sink.size + sink.held_bytes;
}

std::string_view sink_view(const TextSink& sink);

// Writes all of `text` to `fd`, retrying on interruption and short writes.
// Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view text);
