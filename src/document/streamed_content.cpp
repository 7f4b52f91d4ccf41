// A file too large to hold whole: its content read a stretch at a time and
// written as it is read, holes from ready text without reading them. Once
// its first element is out it cannot be read again: a file that changes
// meanwhile keeps what was read, with a warning.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "content/data_extents.h"
#include "document/node_document.h"
#include "walk/file_status.h"

namespace {

// Ready text of zero bytes' elements, in writes this long.
constexpr std::size_t kZeroText = std::size_t{512} << 10;
// Shorter text is copied into the sink rather than written on its own.
constexpr std::size_t kCopiedZeros = std::size_t{64} << 10;

struct Stream {
  JsonWriter& out;
  DocumentWalk& walk;
  const ByteArrayLayout& layout;
  bool begun = false;  // the array is open, its first element written
};

void advance_progress(const Stream& stream) {
  if (ProgressLine* progress = stream.walk.options.progress;
      progress != nullptr && progress->fd >= 0 && stream.walk.sink != nullptr) {
    progress_advance(*progress, sink_written(*stream.walk.sink));
  }
}

void write_data(Stream& stream, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!stream.begun) {
    begin_byte_array(stream.out, bytes.front(), stream.layout);
    stream.begun = true;
    bytes = bytes.subspan(1);
  }
  write_elements(stream.out, stream.walk, bytes, stream.layout);
  advance_progress(stream);
}

void write_zeros(Stream& stream, std::int64_t count) {
  if (count <= 0) return;
  if (!stream.begun) {
    begin_byte_array(stream.out, 0, stream.layout);
    stream.begun = true;
    --count;
  }
  DocumentWalk& walk = stream.walk;
  const std::string& separator = stream.layout.separator;
  std::size_t element = separator.size() + 1;
  if (walk.zeros_separator != separator || walk.zeros.empty()) {
    walk.zeros.clear();
    walk.zeros.reserve(kZeroText);
    while (walk.zeros.size() + element <= kZeroText) {
      walk.zeros += separator;
      walk.zeros += '0';
    }
    walk.zeros_separator = separator;
  }
  auto per_text = static_cast<std::int64_t>(walk.zeros.size() / element);
  TextSink& sink = stream.out.sink;
  while (count > 0) {
    std::int64_t elements = std::min(count, per_text);
    std::string_view text(walk.zeros.data(), static_cast<std::size_t>(elements) * element);
    if (text.size() >= kCopiedZeros) {
      sink_append_direct(sink, text);
    } else {
      sink_append(sink, text);
      sink_maybe_drain(sink);
    }
    count -= elements;
  }
  advance_progress(stream);
}

// What a file written lately read as, to tell a second read of it apart:
// where each stretch of data starts and its bytes. Not cryptographic; a
// writer is not an adversary here.
struct ReadDigest {
  std::uint64_t value = 0xcbf29ce484222325U;
};

void digest_add(ReadDigest& digest, std::int64_t at, std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15U;
  auto mix = [&](std::uint64_t word) {
    digest.value = (digest.value ^ word) * kMultiplier;
    digest.value ^= digest.value >> 29;
  };
  mix(static_cast<std::uint64_t>(at));
  mix(bytes.size());
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    mix(word);
  }
  for (; i < bytes.size(); ++i) mix(bytes[i]);
}

// Reads the file again as the stream did, stretch by stretch between its
// holes, into the writer's buffer: whether it gives the same digest.
bool reads_again_as(DocumentWalk& walk, int fd, std::int64_t end, std::int64_t stretch,
                    const ReadDigest& first, int& error) {
  // Where a write holds the file locked while it copies (ext4, tmpfs),
  // asking for its data waits for a write under way to end.
  (void)::lseek(fd, 0, SEEK_DATA);
  ReadDigest again;
  std::int64_t offset = 0;
  while (offset < end) {
    DataExtent data = next_data(fd, offset, end);
    offset = std::max(data.start, offset);
    while (offset < data.stop) {
      std::int64_t length = std::min(stretch, data.stop - offset);
      auto wanted = static_cast<std::size_t>(length);
      std::size_t got =
          read_range(fd, walk.buffer.data.get(), wanted, static_cast<std::uint64_t>(offset), error);
      if (error != 0 || got < wanted) return false;
      digest_add(again, offset, {walk.buffer.data.get(), got});
      offset += length;
    }
  }
  return again.value == first.value;
}

}  // namespace

void write_streamed_content(JsonWriter& out, DocumentWalk& walk, NodeFacts& facts,
                            const TreeCursor& at) {
  UniqueFd file = std::move(walk.stream);
  const struct stat before = walk.stream_status;
  std::int64_t end = walk.stream_end;
  ByteArrayLayout layout = byte_array_layout(out);
  Stream stream{out, walk, layout};
  auto stretch = static_cast<std::int64_t>(std::max<std::size_t>(walk.options.whole_file, 1));
  // A file written lately may be mid-write: what is read is digested, to
  // be read again and compared once it is written out.
  const timespec started = read_start_time();
  const bool lately_written = may_be_mid_write(before, started);
  ReadDigest digest;
  std::int64_t offset = 0;
  bool ended_early = false;
  int error = 0;
  while (offset < end && !ended_early && error == 0) {
    DataExtent data = next_data(file.fd, offset, end);
    data.start = std::max(data.start, offset);
    write_zeros(stream, data.start - offset);
    offset = data.start;
    while (offset < data.stop) {
      std::int64_t length = std::min(stretch, data.stop - offset);
      if (!reserve_content(walk.buffer, length)) {
        throw_file_error("read", node_path(walk, at), ENOMEM);
      }
      auto wanted = static_cast<std::size_t>(length);
      std::uint8_t* bytes = walk.buffer.data.get();
      std::size_t got = walk.ahead ? read_parts_at(*walk.ahead, file.fd, bytes, wanted,
                                                   static_cast<std::uint64_t>(offset), error)
                                   : read_range(file.fd, bytes, wanted,
                                                static_cast<std::uint64_t>(offset), error);
      if (error != 0 && is_resource_error(error)) {
        throw_file_error("read", node_path(walk, at), error);
      }
      if (error != 0) break;
      if (lately_written) digest_add(digest, offset, {bytes, got});
      write_data(stream, {bytes, got});
      offset += static_cast<std::int64_t>(got);
      if (got < wanted) {
        ended_early = true;
        break;
      }
    }
  }
  // A byte at the end found at the open: the file grew meanwhile.
  bool changed = ended_early;
  if (!changed && error == 0) {
    std::uint8_t byte = 0;
    changed = read_range(file.fd, &byte, 1, static_cast<std::uint64_t>(end), error) != 0;
    if (error != 0 && is_resource_error(error)) {
      throw_file_error("read", node_path(walk, at), error);
    }
    error = 0;
  }
  if (!changed && error == 0 && lately_written) {
    int again_error = 0;
    changed = !reads_again_as(walk, file.fd, end, stretch, digest, again_error);
    if (again_error != 0 && is_resource_error(again_error)) {
      throw_file_error("read", node_path(walk, at), again_error);
    }
  }
  struct stat after = before;
  if (::fstat(file.fd, &after) != 0) after = before;
  // Stamped since the read began, with nothing read to compare: its
  // status moved while it was read.
  changed = changed || !same_state(before, after) ||
            (!lately_written && may_be_mid_write(after, started));
  if (stream.begun) {
    end_byte_array(out, layout);
  } else if (error != 0) {
    write_null(out);
  } else {
    write_bytes(out, {});
  }
  // The members after the content: the file's state once it was read, and
  // as its size the bytes written, should it have changed.
  std::int64_t atime = facts.meta.atime;
  facts.meta = metadata_of(after);
  facts.meta.atime = atime;
  if (stream.begun && (changed || error != 0)) facts.meta.size = offset;
  if (error != 0) {
    warn(walk, at,
         std::string(std::strerror(error)) +
             (stream.begun ? ", content cut short" : ", content not read"));
  } else if (changed) {
    warn(walk, at, "file changed as we read it");
  }
}
