// A file too large to hold whole: its content read a stretch at a time and
// written as it is read, holes from ready text without reading them. Once
// its first element is out it cannot be read again: a file that changes
// meanwhile keeps what was read, with a warning.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "content/checked_read.h"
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

void stream_data(void* context, std::span<const std::uint8_t> bytes) {
  write_data(*static_cast<Stream*>(context), bytes);
}

void stream_zeros(void* context, std::int64_t count) {
  write_zeros(*static_cast<Stream*>(context), count);
}

std::size_t read_in_parts(void* context, int fd, std::uint8_t* data, std::size_t length,
                          std::uint64_t offset, int& error) {
  return read_parts_at(*static_cast<ReadAhead*>(context), fd, data, length, offset, error);
}

}  // namespace

void write_streamed_content(JsonWriter& out, DocumentWalk& walk, NodeFacts& facts,
                            const TreeCursor& at) {
  UniqueFd file = std::move(walk.stream);
  const struct stat before = walk.stream_status;
  ByteArrayLayout layout = byte_array_layout(out);
  Stream stream{out, walk, layout};
  auto stretch = std::max<std::size_t>(walk.options.whole_file, 1);
  ReadPass pass;
  pass.fd = file.fd;
  pass.end = walk.stream_end;
  // One byte more, which the last stretch asks for: the file grew.
  std::size_t room = std::min(stretch, static_cast<std::size_t>(pass.end)) + 1;
  if (!reserve_content(walk.buffer, static_cast<std::int64_t>(room))) {
    throw_file_error("read", node_path(walk, at), ENOMEM);
  }
  pass.buffer = walk.buffer.data.get();
  pass.stretch = stretch;
  pass.sink = {stream_data, stream_zeros, nullptr, &stream};
  if (walk.ahead) pass.reader = {read_in_parts, &*walk.ahead};
  StreamedRead read = read_streamed(pass, before);
  if (read.resource_error != 0) throw_file_error("read", node_path(walk, at), read.resource_error);
  if (stream.begun) {
    end_byte_array(out, layout);
  } else if (read.error != 0) {
    write_null(out);
  } else {
    write_bytes(out, {});
  }
  // The members after the content: the file's state once it was read, and
  // as its size the bytes written, should it have changed.
  std::int64_t atime = facts.meta.atime;
  facts.meta = metadata_of(read.after);
  facts.meta.atime = atime;
  if (stream.begun && (read.changed || read.error != 0)) facts.meta.size = read.reached;
  if (read.error != 0) {
    warn(walk, at,
         std::string(std::strerror(read.error)) +
             (stream.begun ? ", content cut short" : ", content not read"));
  } else if (read.changed) {
    warn(walk, at, "file changed as we read it");
  }
}
