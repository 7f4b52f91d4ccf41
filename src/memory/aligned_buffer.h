#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

// The memory folder: this header alone, the buffers input is read into.

// Buffers that files and pipes are read into start on a cache line: on some
// CPUs (AMD Zen 3 among them) the kernel's copy into a buffer that does not,
// as most of those malloc gives do not, takes several times as long. The
// copy out of a buffer, to a pipe or a file, was measured not to care.
inline constexpr std::size_t kBufferAlignment = 64;

struct FreeAligned {
  void operator()(void* data) const { std::free(data); }
};

template <typename T>
using AlignedBuffer = std::unique_ptr<T[], FreeAligned>;

// Room for `count` elements, not initialised; null when there is no memory.
template <typename T>
AlignedBuffer<T> try_aligned_buffer(std::size_t count) {
  void* data = nullptr;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
      ::posix_memalign(&data, kBufferAlignment, count == 0 ? 1 : count * sizeof(T)) != 0) {
    return AlignedBuffer<T>();
  }
  return AlignedBuffer<T>(static_cast<T*>(data));
}

// The same, throwing std::bad_alloc when there is no memory.
template <typename T>
AlignedBuffer<T> make_aligned_buffer(std::size_t count) {
  AlignedBuffer<T> buffer = try_aligned_buffer<T>(count);
  if (!buffer) throw std::bad_alloc();
  return buffer;
}
