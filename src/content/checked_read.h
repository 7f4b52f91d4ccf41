#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "content/read_fingerprint.h"

// The one way a file is read and told to have changed or not, whether it
// is read whole, digested or streamed a stretch at a time: a pass over
// [0, end) between its holes (content/data_extents.h), the byte past the
// end that tells a file grew, when to read it again and how two reads are
// compared (content/read_fingerprint.h).

// Where a pass hands what it reads. A sink that digests what it is given
// says what a read gave itself, its digest mixed in as the fingerprint, so
// that the bytes it digests need not be mixed as well.
struct PassSink {
  void (*data)(void* context, std::span<const std::uint8_t> bytes) = nullptr;
  void (*zeros)(void* context, std::int64_t count) = nullptr;  // a hole, not read
  void (*fingerprint)(void* context, ReadFingerprint& fingerprint) = nullptr;
  void* context = nullptr;
};

// Reads `length` bytes of `fd` at `offset` into `data` another way than one
// thread's pread (several at once): how many came, `error` set on a failure.
struct RangeReader {
  std::size_t (*read)(void* context, int fd, std::uint8_t* data, std::size_t length,
                      std::uint64_t offset, int& error) = nullptr;
  void* context = nullptr;
};

// One pass over [0, end) of `fd`, `stretch` bytes at a time through
// `buffer`, which has room for one byte more.
struct ReadPass {
  int fd = -1;
  std::int64_t end = 0;
  std::uint8_t* buffer = nullptr;
  std::size_t stretch = 0;
  // Holes asked for and handed on as zeros unread; or read as data.
  bool holes = false;
  // Whether a byte at `end` is looked for: the file grew. With pread, the
  // last read asks for it, which costs no more reads.
  bool growth = false;
  PassSink sink{};
  RangeReader reader{};                    // none: pread
  ReadFingerprint* fingerprint = nullptr;  // where what is read is mixed, if anywhere
};

struct PassEnd {
  std::int64_t reached = 0;  // bytes handed on, holes counted: `end` unless cut short
  int error = 0;             // a read failed: what it read was not handed on
  bool grew = false;
  int grow_error = 0;  // the look for a byte past the end failed
};

PassEnd read_pass(const ReadPass& pass);

// What reading a file and checking it came to.
struct CheckedRead {
  struct stat status {};  // the last one seen
  // [0, end) read as one state of the file: its bytes are the file's.
  bool complete = false;
  std::int64_t end = 0;
  bool changed = false;  // it changed while read, and again when read once more
  int error = 0;         // a read failed, the byte past the end looked for included
};

// How a file is read whole, or digested: the pass for [0, end) once the
// end is known (`sized`: its size, else its end position); false when it
// is not to be read, for the caller's reasons. `again` readies the second
// read of a file that may have been mid-write: false when there is no
// memory for it. A first pass with no sink's fingerprint held all of the
// file in its buffer.
struct CheckedReadPlan {
  bool (*first)(void* context, std::int64_t end, bool sized, ReadPass& pass) = nullptr;
  bool (*again)(void* context, ReadPass& pass) = nullptr;
  void* context = nullptr;
};

// Reads the open file `fd`, whose status at the open is `status`, so that
// size, times and bytes describe one state of it: its status is taken
// again after the read, and a file whose size or modification time moved
// meanwhile is read once more; one that grew past the end found at the
// start is read to its new end. A file that may_be_mid_write after its read
// is read a second time and kept only if both reads give the same bytes and
// its status did not move.
CheckedRead read_checked(int fd, const struct stat& status, const CheckedReadPlan& plan);

// What reading a file once, a stretch at a time, came to: its bytes were
// handed on as read, so it cannot be read once more.
struct StreamedRead {
  std::int64_t reached = 0;  // bytes handed on
  int error = 0;             // a read failed, not for the process's reasons
  int resource_error = 0;    // the process ran out (is_resource_error): nothing more done
  bool changed = false;      // it shrank, grew, its status moved, or a write tore it
  struct stat after {};      // its status once read
};

// Reads `pass` (holes, growth and fingerprint set here) of a file whose
// status before is `before`. One written lately may be mid-write: what is
// read is fingerprinted, to be read again and compared at the end.
StreamedRead read_streamed(ReadPass pass, const struct stat& before);
