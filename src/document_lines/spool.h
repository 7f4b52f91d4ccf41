#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

// Text put aside while a document is read, until what it waits for (the
// names of the directories above it, which a document gives after their
// children) is known. The first megabyte stays in memory; past that
// everything goes to an unnamed temporary file, so memory stays the same
// whatever the document's size.
struct Spool {
  std::string pending;     // appended bytes not yet in the file
  UniqueFd file;           // the temporary file, once `pending` overflowed
  std::string directory;   // where the file is made: $TMPDIR, else /tmp
  std::uint64_t size = 0;  // every byte appended
  std::uint64_t in_file = 0;
  // Sequential reading, once sealed: the next byte's offset, and a window of
  // the file read ahead.
  std::uint64_t read_at = 0;
  std::string window;
  std::uint64_t window_start = 0;
  int error = 0;  // errno of the first failure; the spool is unusable after it
};

Spool make_spool(std::string directory);

void spool_append(Spool& spool, std::string_view bytes);

// Overwrites bytes appended before, from `offset` on.
void spool_patch(Spool& spool, std::uint64_t offset, std::string_view bytes);

// Ends appending: what is pending goes to the file, when there is one.
void spool_seal(Spool& spool);

// Copies `n` bytes from `offset` of a sealed spool; false on a failed read
// (with `error` set) or past the end.
bool spool_read_at(Spool& spool, std::uint64_t offset, char* out, std::size_t n);

// Sequential reads of a sealed spool, from its start.
bool spool_read(Spool& spool, char* out, std::size_t n);

// The message for a failed spool, naming where its file is.
std::string spool_problem(const Spool& spool);
