/*
 * Feeds the parser from a descriptor one buffer at a time and steps over the optional count and
 * notice before the JSON. A read error and the end of input both end the stream with a zero byte;
 * only `error` tells them apart.
 */
#include "restore/document_stream.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

void DocumentStream::next_chunk() {
  if (eof) return;
  // Done before the read, while `chunk` still holds the old buffer's size.
  before += chunk;
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer.get(), kDocumentChunk);
  } while (got < 0 && errno == EINTR);
  current = buffer.get();
  if (got > 0) {
    chunk = static_cast<std::size_t>(got);
    last = current + chunk - 1;
    return;
  }
  if (got < 0) error = errno;
  chunk = 0;
  *current = '\0';
  last = current;
  eof = true;
}

DocumentStream make_document_stream(int fd) {
  DocumentStream in;
  in.fd = fd;
  in.buffer = std::make_unique_for_overwrite<char[]>(kDocumentChunk);
  in.next_chunk();
  return in;
}

void skip_framing(DocumentStream& in) {
  bool counted = false;
  while (!at_end(in) && in.Peek() >= '0' && in.Peek() <= '9') {
    in.Take();
    counted = true;
  }
  if (!counted) return;
  // Byte by byte: the line may straddle two chunks.
  constexpr std::string_view kNotice = "Compact mode\n";
  if (in.Peek() != kNotice.front()) return;
  for (char expected : kNotice) {
    if (at_end(in) || in.Peek() != expected) return;
    in.Take();
  }
}
