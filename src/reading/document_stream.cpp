/*
 * Feeds the JSON reader one chunk at a time from a single buffer and takes the count line off the
 * front of the document. A stream is handed out with its first chunk loaded, so Peek and at_end
 * hold from the start. From then on Take calls next_chunk whenever it has given out the buffer's
 * last byte.
 */
#include "reading/document_stream.h"

#include <string>
#include <string_view>

void DocumentStream::next_chunk() {
  // Take may be called again at the end: it keeps returning '\0' and Tell stays the same.
  if (eof) return;
  // Must come before chunk is overwritten. After a first chunk of 1048576 bytes, before becomes
  // 1048576 and Tell goes on from there.
  before += chunk;
  // Overwrites or replaces the bytes just read, so views into the old chunk do not outlive this
  // call.
  ChunkRead read = ahead ? take_chunk(*ahead, buffer)
                         : read_chunk(fd, interrupt_fd, -1, buffer.get(), kDocumentChunk);
  current = buffer.get();
  if (read.got > 0) {
    chunk = static_cast<std::size_t>(read.got);
    last = current + chunk - 1;
    if (progress != nullptr) progress_advance(*progress, before + chunk);
    return;
  }
  error = read.error;
  interrupted = read.signal;
  // With no bytes in the buffer, Tell gives the whole input's length, which is the offset reported
  // for an early end.
  chunk = 0;
  *current = '\0';
  last = current;
  eof = true;
}

namespace {

DocumentStream start_document_stream(int fd, int interrupt_fd, bool file) {
  DocumentStream in;
  in.fd = fd;
  in.interrupt_fd = interrupt_fd;
  in.buffer = make_chunk_buffer(kDocumentChunk + 1);
  in.ahead = file ? start_file_chunk_reader(fd, kFileChunk)
                  : start_chunk_reader(fd, interrupt_fd, kDocumentChunk);
  // No progress line is set yet, so the first report comes with the second chunk and counts both.
  in.next_chunk();
  return in;
}

}  // namespace

DocumentStream make_document_stream(int fd, int interrupt_fd) {
  return start_document_stream(fd, interrupt_fd, false);
}

DocumentStream make_file_document_stream(int fd) { return start_document_stream(fd, -1, true); }

std::optional<ReadError> skip_count_prefix(DocumentStream& in) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (at_end(in) || !is_digit(in.Peek())) return std::nullopt;
  char count = in.Take();
  // Both "4{" and "23{" are refused here, the second for its extra digit.
  if ((count != '2' && count != '3') || (!at_end(in) && is_digit(in.Peek()))) {
    return ReadError{0, "expected the argument count 2 or 3, or none, before the document"};
  }
  std::string_view after = "the count 2";
  if (count == '3') {
    // Byte by byte: the line may straddle two chunks.
    constexpr std::string_view kNotice = "Compact mode\n";
    for (char expected : kNotice) {
      if (at_end(in) || in.Peek() != expected) {
        return ReadError{in.Tell(), "expected \"Compact mode\" and a line feed after the count 3"};
      }
      in.Take();
    }
    after = "the \"Compact mode\" line";
  }
  // The end of the input is left to the reader, which expects a node there.
  if (at_end(in) || in.Peek() == '{') return std::nullopt;
  // Not even white space may stand between: "2 {" is refused at offset 1.
  return ReadError{in.Tell(), "expected the document's '{' straight after " + std::string(after)};
}
