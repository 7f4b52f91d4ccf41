#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "memory/aligned_buffer.h"
#include "system/unique_fd.h"

// The content layer, the engine's lowest: opening and reading one regular
// file safely, here and in file_content.cpp, the same for its digest read
// as a stream (content/file_digest.h) by an algorithm its caller passes in
// (content/digest_algorithm.h; SHA-256 from libcrypto in content/sha256.h,
// a library of its own that fsjson does not link). Beneath both, and
// beneath the document's and the tree's lines' files streamed a stretch at
// a time, the one way a file is read and told to have changed or not
// (content/checked_read.h): a pass between its holes
// (content/data_extents.h), when to read it again, and how two reads are
// compared (content/read_fingerprint.h), with what tells a read that a
// write may have torn (may_be_mid_write). It knows nothing of the tree or
// the document; the scan (walk/) reads small files through it and the
// document (document/) every other one.

// The one buffer that every file's content is read into in turn.
struct ContentBuffer {
  AlignedBuffer<std::uint8_t> data;
  std::size_t capacity = 0;
};

// Makes room for `size` bytes without touching them, so an unused tail
// costs no memory. False when the room cannot be had.
bool reserve_content(ContentBuffer& buffer, std::int64_t size);

// Reads up to `length` bytes of `fd` from `offset`, stopping at its end, at
// a failed read (`error` set) or once `enough` bytes are in: how many are.
std::size_t read_range(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset,
                       int& error, std::size_t enough = std::numeric_limits<std::size_t>::max());

// The directory in /proc of the calling process's descriptors (or one
// thread's own), through which a located file is opened for reading; `fd`
// is -1 where /proc is not mounted.
struct DescriptorDirectory {
  int fd;
  explicit DescriptorDirectory(const char* path = "/proc/self/fd");
  DescriptorDirectory(const DescriptorDirectory&) = delete;
  DescriptorDirectory& operator=(const DescriptorDirectory&) = delete;
  ~DescriptorDirectory();
};

struct FileContent {
  // The object was still a regular file: `status` is that of the descriptor
  // the content was read through.
  bool regular = false;
  struct stat status {};
  // The bytes from offset 0 to the end found at the open, in the buffer;
  // nothing when they could not all be read (unreadable, not positionable at
  // its end, or shrunk before the read).
  std::optional<std::span<const std::uint8_t>> bytes;
  // Not the file's doing: the process ran out of descriptors or memory
  // (EMFILE, ENFILE, ENOMEM), and the run cannot go on. 0 otherwise.
  int error = 0;
  // The end found at the open was beyond the caller's limit: nothing read.
  bool over_limit = false;
  // The end found at the open, `stream_end`, was beyond the caller's
  // `stream_from`: nothing read, and the file is handed back open, for the
  // caller to read in order a part at a time; `status` is the one then.
  UniqueFd stream{};
  std::int64_t stream_end = 0;
  // The file changed while it was read, and again when it was read once
  // more, or a write may have been under way and a second read gave other
  // bytes: no bytes, and `status` is the last one seen.
  bool changed = false;
  // Why a regular file could not be opened or read (permission, an I/O
  // error, a lease), or 0. Not set for content that is null by the rules
  // for pseudo-files: no end position, or an end before the one found.
  int read_error = 0;
};

inline constexpr std::int64_t kNoReadLimit = std::numeric_limits<std::int64_t>::max();

// Another way to read a large file's bytes, by several threads at once:
// reads [0, length) of `fd` into `data`, true when all of them were there;
// false when the file ended sooner or, with `error` set, a read failed.
struct BulkRead {
  bool (*read)(void* context, int fd, std::uint8_t* data, std::size_t length, int& error) = nullptr;
  void* context = nullptr;
  std::size_t threshold = 0;  // for files of at least this many bytes
};

struct ReadOptions {
  std::int64_t max_end = kNoReadLimit;
  BulkRead bulk{};
  std::int64_t stream_from = kNoReadLimit;
  // False: a symbolic link in place of the file is not followed, and so is
  // no regular file.
  bool follow_links = true;
};

// Reads the regular file `name` in the directory `dir_fd`, following links
// (unless `follow_links` is off),
// into `buffer`, grown as needed. It is located first (O_PATH), and opened
// for reading only once that descriptor says it is a regular file, through
// `descriptors`, so a FIFO or device swapped in is never opened. Gone or no
// longer regular: `regular` is false. A file whose end is beyond `max_end`
// is not read (`over_limit`), so one that grew since the scan takes no more
// memory than was counted for it. Size, times and bytes describe one state
// of the file: its status is taken again after the read, and a file whose
// size or modification time moved meanwhile is read once more. A file that
// may_be_mid_write after its read is read a second time and kept only if
// both reads give the same bytes and its status did not move. One whose
// end is beyond `stream_from` is handed back open instead (`stream`). The buffer
// takes one byte more than the file's size, which shows a file that grew.
FileContent read_regular_file(int dir_fd, const char* name, ContentBuffer& buffer,
                              const DescriptorDirectory& descriptors,
                              const ReadOptions& options = {});

// The same for a file already located as `located_fd` (O_PATH), whose
// status there says it is regular; takes the descriptor and closes it.
FileContent read_located_file(int located_fd, const struct stat& status, int dir_fd,
                              const char* name, ContentBuffer& buffer,
                              const DescriptorDirectory& descriptors,
                              const ReadOptions& options = {});

// A regular file located and opened for reading as read_regular_file does:
// `fd` is open only when `regular` says it still is one, and then `status`
// is that of its locating descriptor. `error` and `read_error` as
// FileContent has them; neither for a file gone or no longer regular.
struct OpenedFile {
  bool regular = false;
  struct stat status {};
  UniqueFd fd{};
  int error = 0;
  int read_error = 0;
};
OpenedFile open_regular_file(int dir_fd, const char* name, const DescriptorDirectory& descriptors,
                             bool follow_links = true);
OpenedFile open_located_file(int located_fd, const struct stat& status, int dir_fd,
                             const char* name, const DescriptorDirectory& descriptors);

// Whether a file's status after a read describes the state it had before:
// its size and modification time did not move.
bool same_state(const struct stat& before, const struct stat& after);

// The time a read starts, for may_be_mid_write: the coarse real-time clock,
// the one the kernel stamps files with, so a write that starts after it
// leaves a stamp no older than it.
timespec read_start_time();

// Whether a write may have been under way while the file was read from
// `read_start` (read_start_time) on, given its status `after` the read.
// A write stamps the modification and change times when it starts and
// copies its bytes after, so a write under way before the first status
// and after it leaves both statuses equal. Any stamp no older than the
// read's start less a margin says it may: the margin, one second, covers
// writes under way that long before the read, and two more seconds the
// truncation of stamps on file systems that keep whole seconds (two on
// FAT). A longer write is not seen, nor one through a shared mapping: only
// a snapshot of the file system promises a file that is not being written.
bool may_be_mid_write(const struct stat& after, const timespec& read_start);

// Whether a failed call's errno says the process, not the object, ran out
// of something.
bool is_resource_error(int error);
// Whether it says that the object is no longer there.
bool is_gone(int error);
