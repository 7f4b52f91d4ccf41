#include "restore/sparse_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "json/text_sink.h"

namespace {

// Content that is not zeros tells at its first eight bytes, most often; only
// a block that starts with zeros is read through.
bool zero_block(const std::uint8_t* block) {
  std::uint64_t first = 0;
  std::memcpy(&first, block, sizeof first);
  // With the first eight zero, each byte equal to the one eight before it
  // makes all of them zero.
  return first == 0 && std::memcmp(block, block + sizeof first, kHoleBlock - sizeof first) == 0;
}

int write_bytes(int fd, const std::uint8_t* bytes, std::size_t size) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

int write_sparse(int fd, const std::uint8_t* bytes, std::size_t size, bool last) {
  const std::size_t whole = size - size % kHoleBlock;
  std::size_t written = 0;  // the bytes before this are written or skipped
  std::size_t at = 0;
  off_t end = -1;  // the file's offset after the last hole skipped
  while (at < whole) {
    if (!zero_block(bytes + at)) {
      at += kHoleBlock;
      continue;
    }
    std::size_t hole = at;
    for (at += kHoleBlock; at < whole && zero_block(bytes + at);) at += kHoleBlock;
    if (hole > written) {
      if (int error = write_bytes(fd, bytes + written, hole - written)) return error;
    }
    end = ::lseek(fd, static_cast<off_t>(at - hole), SEEK_CUR);
    if (end < 0) return errno;
    written = at;
  }
  // The bytes after the last hole go in one write, a short last block too.
  if (written < size) return write_bytes(fd, bytes + written, size - written);
  if (last && end >= 0 && ::ftruncate(fd, end) != 0) return errno;
  return 0;
}
