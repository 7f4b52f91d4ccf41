#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "content/digest_algorithm.h"
#include "content/file_content.h"
#include "memory/aligned_buffer.h"

// A regular file's digest, read as a stream: through a buffer of a fixed
// size, whatever the file's, with holes digested as zeros without reading
// them. Located, opened, checked and read again as read_regular_file does,
// so the digest is of the bytes the document would hold as its content,
// and is missing exactly where that content would be null.

// Bytes read at a time.
inline constexpr std::size_t kDigestChunk = std::size_t{256} << 10;

// A reader's buffers and digest, used for one file after another.
struct DigestReader {
  AlignedBuffer<std::uint8_t> data;   // kDigestChunk bytes and one more
  AlignedBuffer<std::uint8_t> zeros;  // kDigestZeros zero bytes, for holes
  DigestState digest;
};
inline constexpr std::size_t kDigestZeros = std::size_t{64} << 10;
// The memory one reader holds.
inline constexpr std::size_t kDigestReaderBytes = kDigestChunk + 1 + kDigestZeros;

// Throws std::bad_alloc when the buffers or the digest cannot be had.
DigestReader make_digest_reader(const DigestAlgorithm& algorithm);

// What digesting a file gave, with FileContent's meaning for each member
// but `value`: the digest, where the content would be bytes.
struct FileDigest {
  bool regular = false;
  struct stat status {};
  std::optional<DigestValue> value;
  int error = 0;
  bool changed = false;
  int read_error = 0;
};

// The digest of the regular file `name` in the directory `dir_fd`,
// following links unless `follow_links` is off (see read_regular_file).
FileDigest digest_regular_file(int dir_fd, const char* name, DigestReader& reader,
                               const DescriptorDirectory& descriptors, bool follow_links = true);
// The same for a file already located as `located_fd` (O_PATH), whose
// status there says it is regular; takes the descriptor and closes it.
FileDigest digest_located_file(int located_fd, const struct stat& status, int dir_fd,
                               const char* name, DigestReader& reader,
                               const DescriptorDirectory& descriptors);

// The digest of bytes already read.
DigestValue digest_bytes(DigestReader& reader, std::span<const std::uint8_t> bytes);
