#include "content/checked_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "content/data_extents.h"
#include "content/file_content.h"
#include "system/invariant.h"

namespace {

// Whether the file has a byte at `end`: it grew past the end it was read to.
bool grew_past(int fd, std::int64_t end, int& error) {
  std::uint8_t byte = 0;
  return read_range(fd, &byte, 1, static_cast<std::uint64_t>(end), error) != 0;
}

}  // namespace

PassEnd read_pass(const ReadPass& pass) {
  FSJSON_ASSERT(pass.end <= 0 || (pass.buffer != nullptr && pass.stretch > 0));
  PassEnd result;
  const auto stretch = static_cast<std::int64_t>(std::min<std::size_t>(
      pass.stretch, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  std::int64_t offset = 0;
  bool growth_read = false;  // the last read asked for the byte past the end
  while (offset < pass.end) {
    DataExtent data =
        pass.holes ? next_data(pass.fd, offset, pass.end) : DataExtent{offset, pass.end};
    data.start = std::max(data.start, offset);
    if (data.start > offset && pass.sink.zeros != nullptr) {
      pass.sink.zeros(pass.sink.context, data.start - offset);
    }
    offset = data.start;
    while (offset < data.stop) {
      auto wanted = static_cast<std::size_t>(std::min(stretch, data.stop - offset));
      auto at = static_cast<std::uint64_t>(offset);
      int error = 0;
      std::size_t got = 0;
      if (pass.reader.read != nullptr) {
        got = pass.reader.read(pass.reader.context, pass.fd, pass.buffer, wanted, at, error);
      } else {
        // A file read up to its end and one byte more ends there: no read
        // more to find that out.
        growth_read = pass.growth && offset + static_cast<std::int64_t>(wanted) == pass.end;
        got = read_range(pass.fd, pass.buffer, wanted + (growth_read ? 1 : 0), at, error, wanted);
      }
      if (error != 0) {
        result.error = error;
        result.reached = offset;
        return result;
      }
      if (got > wanted) {
        result.grew = true;
        got = wanted;
      }
      std::span<const std::uint8_t> bytes(pass.buffer, got);
      if (pass.sink.data != nullptr) pass.sink.data(pass.sink.context, bytes);
      if (pass.fingerprint != nullptr) fingerprint_add(*pass.fingerprint, offset, bytes);
      offset += static_cast<std::int64_t>(got);
      if (got < wanted) {
        result.reached = offset;
        return result;
      }
    }
  }
  result.reached = offset;
  if (pass.growth && !growth_read) result.grew = grew_past(pass.fd, pass.end, result.grow_error);
  return result;
}

namespace {

// What the pass that read a file gave, once it is done.
void fingerprint_read(const ReadPass& pass, ReadFingerprint& fingerprint) {
  if (pass.sink.fingerprint != nullptr) {
    pass.sink.fingerprint(pass.sink.context, fingerprint);
    return;
  }
  FSJSON_ASSERT(!pass.holes && pass.stretch >= static_cast<std::size_t>(pass.end));
  fingerprint_add(fingerprint, 0, {pass.buffer, static_cast<std::size_t>(pass.end)});
}

// Reads the file again as `pass` did, the byte past the end left alone:
// whether it gives what the first read gave (`first`).
bool reads_again_as(ReadPass pass, const ReadFingerprint& first, int& error) {
  // Where a write holds the file locked while it copies (ext4, tmpfs),
  // asking for its data waits for a write under way to end, so that a
  // writer paused across both reads cannot make them agree on bytes it tore.
  (void)::lseek(pass.fd, 0, SEEK_DATA);
  pass.growth = false;
  ReadFingerprint again;
  if (pass.sink.fingerprint == nullptr) pass.fingerprint = &again;
  PassEnd read = read_pass(pass);
  error = read.error;
  if (error != 0 || read.reached != pass.end) return false;
  if (pass.sink.fingerprint != nullptr) pass.sink.fingerprint(pass.sink.context, again);
  return fingerprint_value(again) == fingerprint_value(first);
}

}  // namespace

CheckedRead read_checked(int fd, const struct stat& status, const CheckedReadPlan& plan) {
  CheckedRead result;
  result.status = status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A size above 0 is where the file ends, unless it grew since: then, as
    // for files of size 0 (pseudo-files), the end is asked for.
    std::int64_t end = result.status.st_size;
    bool sized = end > 0;
    for (;;) {
      timespec started = read_start_time();
      if (!sized) end = ::lseek(fd, 0, SEEK_END);
      if (end < 0) return result;
      ReadPass pass;
      pass.fd = fd;
      pass.end = end;
      pass.growth = sized;
      if (!plan.first(plan.context, end, sized, pass)) return result;
      PassEnd read = read_pass(pass);
      // A reader in parts may have run out of descriptors or memory.
      result.error = read.error != 0 ? read.error : read.grow_error;
      if (result.error != 0) return result;
      if (sized && read.grew) {
        sized = false;
        continue;
      }
      struct stat after {};
      if (::fstat(fd, &after) != 0) return result;
      if (!same_state(result.status, after)) {
        result.status = after;
        break;
      }
      // Unchanged: all of it, or a file that ends before its end position
      // (as pseudo-files do), which has no content to give.
      result.status = after;
      if (read.reached != end) return result;
      if (end > 0 && may_be_mid_write(after, started)) {
        // Perhaps torn by a write under way: kept only if a second read
        // finds the same bytes and the status did not move meanwhile.
        ReadFingerprint first;
        fingerprint_read(pass, first);
        if (!plan.again(plan.context, pass)) {
          result.error = ENOMEM;
          return result;
        }
        bool same = reads_again_as(pass, first, result.error);
        if (result.error != 0) return result;
        struct stat again {};
        if (::fstat(fd, &again) != 0) return result;
        result.status = again;
        if (!same || !same_state(after, again)) {
          result.changed = true;
          return result;
        }
      }
      result.complete = true;
      result.end = end;
      return result;
    }
  }
  result.changed = true;
  return result;
}

StreamedRead read_streamed(ReadPass pass, const struct stat& before) {
  StreamedRead result;
  const timespec started = read_start_time();
  const bool lately_written = may_be_mid_write(before, started);
  ReadFingerprint first;
  pass.holes = true;
  pass.growth = true;
  pass.fingerprint = lately_written ? &first : nullptr;
  PassEnd read = read_pass(pass);
  result.reached = read.reached;
  if (read.error != 0) {
    (is_resource_error(read.error) ? result.resource_error : result.error) = read.error;
    if (result.resource_error != 0) return result;
  } else {
    // Ended before the end found at the open, or a byte past it: the file
    // shrank or grew meanwhile. Whether it grew, when that cannot be told,
    // is let be.
    if (is_resource_error(read.grow_error)) {
      result.resource_error = read.grow_error;
      return result;
    }
    result.changed = read.reached != pass.end || read.grew;
    if (!result.changed && lately_written) {
      pass.sink = {};
      pass.reader = {};
      int error = 0;
      result.changed = !reads_again_as(pass, first, error);
      if (is_resource_error(error)) {
        result.resource_error = error;
        return result;
      }
    }
  }
  result.after = before;
  if (::fstat(pass.fd, &result.after) != 0) result.after = before;
  // Stamped since the read began, with nothing read to compare: its
  // status moved while it was read.
  result.changed = result.changed || !same_state(before, result.after) ||
                   (!lately_written && may_be_mid_write(result.after, started));
  return result;
}
