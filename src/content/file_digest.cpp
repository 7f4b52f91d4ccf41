/*
 * Digests a regular file, or bytes already in memory, with buffers and a digest state that one
 * DigestReader lends to one digest at a time. For a file, read_checked is given callbacks that
 * ready a pass or restart it, and the pass's sink sends data and holes into the state. The sink's
 * fingerprint callback finishes the state and keeps the value, which digest_opened_file then puts
 * in the result beside the status and errors. A state must be begun before bytes are added, and
 * begun again once its value is taken.
 */
#include "content/file_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "content/checked_read.h"

DigestReader make_digest_reader(const DigestAlgorithm& algorithm) {
  DigestReader reader{try_aligned_buffer<std::uint8_t>(kDigestChunk + 1),
                      try_aligned_buffer<std::uint8_t>(kDigestZeros), make_digest_state(algorithm)};
  if (!reader.data || !reader.zeros) throw std::bad_alloc();
  std::memset(reader.zeros.get(), 0, kDigestZeros);
  return reader;
}

// Begins the state afresh, so it must not be called while the same reader is digesting a file.
DigestValue digest_bytes(DigestReader& reader, std::span<const std::uint8_t> bytes) {
  digest_begin(reader.digest);
  digest_add(reader.digest, bytes.data(), bytes.size());
  return digest_value(reader.digest);
}

namespace {

// What a digest's read gave is its digest.
struct DigestPass {
  DigestReader& reader;
  std::optional<DigestValue> value{};
};

void add_bytes(void* context, std::span<const std::uint8_t> bytes) {
  DigestReader& reader = static_cast<DigestPass*>(context)->reader;
  digest_add(reader.digest, bytes.data(), bytes.size());
}

void add_zeros(void* context, std::int64_t count) {
  DigestReader& reader = static_cast<DigestPass*>(context)->reader;
  // A hole can be longer than the zero buffer: 150 KiB goes in as 64, 64 and 22 KiB, and a count
  // of 0 adds nothing.
  while (count > 0) {
    auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, kDigestZeros));
    digest_add(reader.digest, reader.zeros.get(), piece);
    count -= static_cast<std::int64_t>(piece);
  }
}

void digest_fingerprint(void* context, ReadFingerprint& fingerprint) {
  auto& digest = *static_cast<DigestPass*>(context);
  digest.value = digest_value(digest.reader.digest);
  // The digest is mixed in as if it were bytes read at offset 0, so passes are told apart by their
  // digests.
  fingerprint_add(fingerprint, 0, *digest.value);
}

// [0, end) a chunk at a time into the digest. A file larger than a chunk,
// read to its size, is asked where its holes are, which are digested as
// zeros unread.
void ready_digest_pass(DigestPass& digest, std::int64_t end, bool sized, ReadPass& pass) {
  digest_begin(digest.reader.digest);
  digest.value.reset();
  pass.end = end;
  pass.buffer = digest.reader.data.get();
  pass.stretch = kDigestChunk;
  pass.holes = sized && end > static_cast<std::int64_t>(kDigestChunk);
  pass.sink = {add_bytes, add_zeros, digest_fingerprint, &digest};
}

bool first_digest_pass(void* context, std::int64_t end, bool sized, ReadPass& pass) {
  ready_digest_pass(*static_cast<DigestPass*>(context), end, sized, pass);
  return true;
}

bool digest_again(void* context, ReadPass& /*pass*/) {
  digest_begin(static_cast<DigestPass*>(context)->reader.digest);
  return true;
}

FileDigest digest_opened_file(OpenedFile opened, DigestReader& reader) {
  FileDigest result;
  result.regular = opened.regular;
  result.status = opened.status;
  result.error = opened.error;
  result.read_error = opened.read_error;
  if (opened.fd.fd < 0) return result;
  DigestPass digest{reader};
  CheckedRead checked =
      read_checked(opened.fd.fd, opened.status, {first_digest_pass, digest_again, &digest});
  result.status = checked.status;
  if (checked.error != 0) {
    (is_resource_error(checked.error) ? result.error : result.read_error) = checked.error;
  }
  result.changed = checked.changed;
  // A state is finished once per begin, so the value digest_fingerprint kept is used, and the
  // state is finished here just when that callback never ran.
  if (checked.complete) result.value = digest.value ? *digest.value : digest_value(reader.digest);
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
