#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "progress/progress_line.h"
#include "reading/chunk_reader.h"
#include "reading/read_error.h"

// The document as the JSON reader sees it: read from a descriptor in chunks,
// so memory stays the same whatever the document's size. The reader's stream
// concept takes the end of the input as '\0'; a '\0' byte inside the input
// looks the same to it, which `at_end` tells apart.
struct DocumentStream {
  using Ch = char;

  int fd = -1;
  ChunkBuffer buffer;
  std::size_t chunk = 0;               // bytes of the document in the buffer now
  std::size_t before = 0;              // bytes of the document before the buffer's first
  char* current = nullptr;             // the next byte, always inside the buffer
  char* last = nullptr;                // the buffer's last byte of the document
  bool eof = false;                    // no more to read: *current is the '\0' that ends the input
  int error = 0;                       // errno of a failed read, which also ends the input
  int interrupt_fd = -1;               // a signalfd watched while waiting to read; -1 for none
  int interrupted = 0;                 // the signal read from it, which also ends the input
  std::unique_ptr<ChunkReader> ahead;  // reads the next chunk meanwhile, where it can
  // Told the bytes read so far after each chunk; null for none.
  ProgressLine* progress = nullptr;

  Ch Peek() const { return *current; }
  Ch Take() {
    Ch c = *current;
    if (current < last) {
      ++current;
    } else {
      next_chunk();
    }
    return c;
  }
  std::size_t Tell() const { return before + static_cast<std::size_t>(current - buffer.get()); }

  // Output side of the concept, unused by a reader that does not parse in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch /*c*/) {}
  void Flush() {}
  std::size_t PutEnd(Ch* /*begin*/) { return 0; }

  void next_chunk();
};

inline constexpr std::size_t kDocumentChunk = std::size_t{1} << 20;
// The chunks a file is read in at offsets: half as large, as there are more
// of them read at once.
inline constexpr std::size_t kFileChunk = kDocumentChunk / 2;

// Reads from `fd`, one chunk ahead on a thread of its own where it can;
// with an `interrupt_fd` (a signalfd), a signal that arrives ends the input
// at the next read, even one that would block.
DocumentStream make_document_stream(int fd, int interrupt_fd = -1);

// The same without an interrupt descriptor, for a document opened by its
// path: a regular file is read at offsets, on several threads where there are
// CPUs for them, with the same bytes, ends and errors as the reads in turn.
DocumentStream make_file_document_stream(int fd);

// Skips what fsjson writes before the document, exactly as it writes it:
// "2" straight before the document's '{', or "3", "Compact mode" and a line
// feed straight before it. A bare document starts with no digit and is left
// as it is; anything else before the '{' is refused.
std::optional<ReadError> skip_count_prefix(DocumentStream& in);

// True when everything up to the true end of the input has been taken.
inline bool at_end(const DocumentStream& in) { return in.eof; }
