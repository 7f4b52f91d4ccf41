#include "content/file_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "content/data_extents.h"

DigestReader make_digest_reader(const DigestAlgorithm& algorithm) {
  DigestReader reader{try_aligned_buffer<std::uint8_t>(kDigestChunk + 1),
                      try_aligned_buffer<std::uint8_t>(kDigestZeros), make_digest_state(algorithm)};
  if (!reader.data || !reader.zeros) throw std::bad_alloc();
  std::memset(reader.zeros.get(), 0, kDigestZeros);
  return reader;
}

std::array<char, 64> digest_bytes(DigestReader& reader, std::span<const std::uint8_t> bytes) {
  digest_begin(reader.digest);
  digest_add(reader.digest, bytes.data(), bytes.size());
  return digest_hex(reader.digest);
}

namespace {

void add_zeros(DigestReader& reader, std::int64_t count) {
  while (count > 0) {
    auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, kDigestZeros));
    digest_add(reader.digest, reader.zeros.get(), piece);
    count -= static_cast<std::int64_t>(piece);
  }
}

// Adds [from, stop) of `fd` to the digest a chunk at a time: how far it got
// before the file ended or a read failed (`error` set). With `one_more`,
// the last chunk asks for a byte past `stop`, which counts when it is
// there: the file grew.
std::int64_t add_range(int fd, DigestReader& reader, std::int64_t from, std::int64_t stop,
                       bool one_more, int& error) {
  std::int64_t offset = from;
  while (offset < stop) {
    auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(stop - offset, kDigestChunk));
    bool last = offset + static_cast<std::int64_t>(wanted) == stop;
    std::size_t asked = wanted + (last && one_more ? 1 : 0);
    std::size_t got =
        read_range(fd, reader.data.get(), asked, static_cast<std::uint64_t>(offset), error, asked);
    if (error != 0) return offset;
    digest_add(reader.digest, reader.data.get(), std::min(got, wanted));
    offset += static_cast<std::int64_t>(got);
    if (got < wanted) return offset;
  }
  return offset;
}

// Digests [0, end) of `fd`: how many bytes were there, end + 1 when
// `check_growth` finds a byte past the end. A file larger than a chunk
// is asked where its holes are, which are digested as zeros unread.
std::int64_t digest_range(int fd, DigestReader& reader, std::int64_t end, bool check_growth,
                          int& error) {
  digest_begin(reader.digest);
  if (!check_growth || end <= static_cast<std::int64_t>(kDigestChunk)) {
    return add_range(fd, reader, 0, end, check_growth, error);
  }
  std::int64_t offset = 0;
  while (offset < end) {
    DataExtent data = next_data(fd, offset, end);
    data.start = std::max(data.start, offset);
    add_zeros(reader, data.start - offset);
    offset = data.start;
    if (offset == end) {
      // A hole up to the end: a byte past it says the file grew.
      std::uint8_t byte = 0;
      return read_range(fd, &byte, 1, static_cast<std::uint64_t>(end), error) != 0 ? end + 1 : end;
    }
    bool ends_file = data.stop == end;
    std::int64_t got = add_range(fd, reader, offset, data.stop, ends_file, error);
    if (error != 0 || got < data.stop) return got;
    if (got > data.stop) return end + 1;
    offset = data.stop;
  }
  return offset;
}

// Whether a second digest of a file that may have been mid-write is the first.
bool digests_again_as(int fd, DigestReader& reader, std::int64_t end,
                      const std::array<char, 64>& first, int& error) {
  // Where a write holds the file locked while it copies (ext4, tmpfs),
  // asking for its data waits for a write under way to end.
  (void)::lseek(fd, 0, SEEK_DATA);
  std::optional<std::array<char, 64>> again = digest_open_range(fd, reader, end, error);
  return again && *again == first;
}

void set_error(FileDigest& result, int error) {
  (is_resource_error(error) ? result.error : result.read_error) = error;
}

// Digests the open file `fd` whose status at the open is in `result`, as
// read_regular_file reads it: changed meanwhile, it is read once more.
void digest_open_file(int fd, FileDigest& result, DigestReader& reader) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::int64_t end = result.status.st_size;
    bool known = end > 0;
    for (;;) {
      timespec started = read_start_time();
      if (!known) end = ::lseek(fd, 0, SEEK_END);
      if (end < 0) return;
      int error = 0;
      std::int64_t got = digest_range(fd, reader, end, known, error);
      if (error != 0) {
        set_error(result, error);
        return;
      }
      if (known && got > end) {
        known = false;
        continue;
      }
      std::array<char, 64> hex = digest_hex(reader.digest);
      struct stat after {};
      if (::fstat(fd, &after) != 0) return;
      if (same_state(result.status, after)) {
        result.status = after;
        if (got != end) return;
        if (end > 0 && may_be_mid_write(after, started)) {
          bool same = digests_again_as(fd, reader, end, hex, error);
          if (error != 0) {
            set_error(result, error);
            return;
          }
          struct stat again {};
          if (::fstat(fd, &again) != 0) return;
          result.status = again;
          if (!same || !same_state(after, again)) {
            result.changed = true;
            return;
          }
        }
        result.hex = hex;
        return;
      }
      result.status = after;
      break;
    }
  }
  result.changed = true;
}

}  // namespace

std::optional<std::array<char, 64>> digest_open_range(int fd, DigestReader& reader,
                                                      std::int64_t end, int& error) {
  std::int64_t got = digest_range(fd, reader, end, false, error);
  std::array<char, 64> hex = digest_hex(reader.digest);
  if (error != 0 || got != end) return std::nullopt;
  return hex;
}

namespace {

FileDigest digest_opened_file(OpenedFile opened, DigestReader& reader) {
  FileDigest result;
  result.regular = opened.regular;
  result.status = opened.status;
  result.error = opened.error;
  result.read_error = opened.read_error;
  if (opened.fd.fd >= 0) digest_open_file(opened.fd.fd, result, reader);
  return result;
}

}  // namespace

FileDigest digest_regular_file(int dir_fd, const char* name, DigestReader& reader,
                               const DescriptorDirectory& descriptors, bool follow_links) {
  return digest_opened_file(open_regular_file(dir_fd, name, descriptors, follow_links), reader);
}

FileDigest digest_located_file(int located_fd, const struct stat& status, int dir_fd,
                               const char* name, DigestReader& reader,
                               const DescriptorDirectory& descriptors) {
  return digest_opened_file(open_located_file(located_fd, status, dir_fd, name, descriptors),
                            reader);
}
