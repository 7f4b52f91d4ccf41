#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "snapshot/snapshot_line.h"
#include "walk/known_digest.h"

// The digests of an earlier run's lines (--reuse OLD) that still prove a
// file's content: those of regular files whose line has what a stamp needs
// (device, file_inode, size, mtime, mtime_ns, ctime, ctime_ns) and whose
// status last changed well before that run began (run_start), so that no
// write after it read the file can have left the stamp as it was. Indexed
// by the stamp alone: a path has no part in the proof, so a file renamed,
// a hard link, lines of another root name or with --relative are found all
// the same, and lines of another tree simply match nothing. Each line is
// read as --diff reads a snapshot's (snapshot/snapshot_line.h), OLD cut
// into parts parsed on several threads at once.

// A status-change time at least this many seconds before the run_start
// second cannot be that of a write after the run began: it covers a file
// system that stamps whole seconds or two (FAT) rounding down, and the
// coarse clock the kernel stamps with, which lags the one the run start is
// read from by a tick.
inline constexpr std::int64_t kSettledSeconds = 3;

struct ReuseEntry {
  FileStamp stamp;
  std::array<std::uint8_t, kEarlyDigestBytes> digest{};
  bool conflicting = false;  // two lines of one stamp with other digests: neither proves
};

// The entries in the parts OLD was parsed in, on several threads at once,
// and a table of open addressing over them.
struct ReuseIndex {
  std::vector<std::vector<ReuseEntry>> parts;
  std::size_t entries = 0;
  std::vector<ReuseEntry*> slots;  // null where none is
  std::size_t lines = 0;
  std::size_t usable_lines = 0;  // lines with every member a stamp and the proof need
};

// An index made of the lines another reader parses (--diff's, of the same
// OLD): each line given on any thread, several at once, into the shard of
// its thread.
struct ReuseShard {
  std::mutex mutex;
  std::vector<ReuseEntry> entries;
  std::size_t lines = 0;
  std::size_t usable_lines = 0;
};

struct ReuseGathering {
  std::array<ReuseShard, 16> shards;
};

void gather_reuse_line(ReuseGathering& gathering, const SnapshotLine& line);

// The index of every line gathered, once the reader is done; "" or the
// message line of why the lines at `path` cannot be used, as
// load_reuse_index gives it.
std::string finish_reuse_index(ReuseGathering& gathering, const std::string& path,
                               ReuseIndex& index);

// Reads the lines at `path` ("-": standard input) into `index`, parsing
// them on up to `threads` threads. Returns the message line of why they
// cannot be used (not found, not lines, cut short, none with what --reuse
// needs), or empty.
std::string load_reuse_index(const std::string& path, std::size_t threads, ReuseIndex& index);

// The lookup the scan and the lines ask (walk/known_digest.h).
KnownDigests reuse_lookup(const ReuseIndex& index);
