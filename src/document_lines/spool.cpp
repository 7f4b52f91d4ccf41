/*
 * Gathers appended bytes in memory and moves them to a temporary file each time they would pass a
 * limit, then reads them back by offset or in sequence. Without an error, `size` is `in_file` plus
 * the length of `pending`. Appending and patching come first, then spool_seal, then reading. The
 * first error is kept in the spool, and later appends only count their bytes.
 */
#include "document_lines/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "json/message_quote.h"
#include "json/text_sink.h"

namespace {

constexpr std::size_t kInMemory = std::size_t{1} << 20;
constexpr std::size_t kWindow = std::size_t{1} << 16;

// Returns a negative descriptor with errno set on failure. Only the two errors that tell of no
// support for O_TMPFILE lead to the named file; others, such as a directory that does not exist,
// go back to the caller.
int open_temporary(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string name = directory + "/fsjson-lines-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  // The open descriptor keeps the file usable without its name, and its space is freed once the
  // descriptor is closed.
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Makes the file at the first overflow only, so a small spool never touches the disk. `pending` is
// cleared only after a full write.
void move_to_file(Spool& spool) {
  if (spool.error != 0 || spool.pending.empty()) return;
  if (spool.file.fd < 0) {
    spool.file = UniqueFd(open_temporary(spool.directory));
    if (spool.file.fd < 0) {
      spool.error = errno;
      return;
    }
  }
  if (int error = write_all(spool.file.fd, spool.pending)) {
    spool.error = error;
    return;
  }
  spool.in_file += spool.pending.size();
  spool.pending.clear();
}

bool read_file_at(Spool& spool, std::uint64_t offset, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::pread(spool.file.fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An end of file sets no errno, so a file shorter than expected is reported as EIO.
      spool.error = got < 0 ? errno : EIO;
      return false;
    }
    auto taken = static_cast<std::size_t>(got);
    out += taken;
    n -= taken;
    offset += taken;
  }
  return true;
}

}  // namespace

Spool make_spool(std::string directory) {
  Spool spool;
  spool.directory = std::move(directory);
  spool.pending.reserve(kInMemory);
  return spool;
}

void spool_append(Spool& spool, std::string_view bytes) {
  spool.size += bytes.size();
  if (spool.error != 0) return;
  // With 1,000,000 bytes pending, 100,000 more would pass 1,048,576: the old bytes go to the file
  // and the new ones start `pending` afresh. A piece that is itself over the limit goes straight
  // on to the file, behind what was pending.
  if (spool.pending.size() + bytes.size() > kInMemory) {
    move_to_file(spool);
    if (bytes.size() > kInMemory) {
      spool.pending.assign(bytes);
      move_to_file(spool);
      return;
    }
  }
  spool.pending.append(bytes);
}

// The range must lie within what was appended, as the copy into `pending` checks no bounds. With
// 1000 bytes in the file, 64 bytes at offset 990 are split into 10 for the file and 54 for the
// start of `pending`.
void spool_patch(Spool& spool, std::uint64_t offset, std::string_view bytes) {
  if (spool.error != 0) return;
  // The part in the file, then the part still pending.
  while (offset < spool.in_file && !bytes.empty()) {
    auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), spool.in_file - offset));
    // pwrite leaves the file's own position alone, so the next overflow is still written at the
    // end.
    ssize_t put = ::pwrite(spool.file.fd, bytes.data(), n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      spool.error = put < 0 ? errno : EIO;
      return;
    }
    offset += static_cast<std::uint64_t>(put);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (!bytes.empty()) {
    std::memcpy(spool.pending.data() + (offset - spool.in_file), bytes.data(), bytes.size());
  }
}

// Once there is a file, reads look only there, so the tail has to follow. A spool without a file
// keeps its bytes in `pending`.
void spool_seal(Spool& spool) {
  if (spool.file.fd >= 0) {
    move_to_file(spool);
    spool.pending = std::string();
  }
}

bool spool_read_at(Spool& spool, std::uint64_t offset, char* out, std::size_t n) {
  // Compared by subtraction, since offset + n could wrap around.
  if (spool.error != 0 || offset > spool.size || n > spool.size - offset) return false;
  if (spool.file.fd < 0) {
    std::memcpy(out, spool.pending.data() + offset, n);
    return true;
  }
  return read_file_at(spool, offset, out, n);
}

bool spool_read(Spool& spool, char* out, std::size_t n) {
  if (spool.file.fd < 0) {
    if (!spool_read_at(spool, spool.read_at, out, n)) return false;
    spool.read_at += n;
    return true;
  }
  while (n > 0) {
    std::uint64_t window_end = spool.window_start + spool.window.size();
    // The window is used up, or not yet filled at the first read. The next one starts at read_at
    // and is cut to what is left, so it never asks for bytes past the end.
    if (spool.read_at >= window_end) {
      if (spool.error != 0 || spool.read_at >= spool.size) return false;
      auto length =
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, spool.size - spool.read_at));
      spool.window.resize(length);
      spool.window_start = spool.read_at;
      if (!read_file_at(spool, spool.read_at, spool.window.data(), length)) return false;
      continue;
    }
    auto available = static_cast<std::size_t>(window_end - spool.read_at);
    std::size_t taken = std::min(available, n);
    std::memcpy(out, spool.window.data() + (spool.read_at - spool.window_start), taken);
    out += taken;
    n -= taken;
    spool.read_at += taken;
  }
  return true;
}

std::string spool_problem(const Spool& spool) {
  return "temporary file in " + quote_for_message(spool.directory) + ": " +
         std::strerror(spool.error);
}
