#include "lines/reuse_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "json/message_quote.h"
#include "snapshot/snapshot_line.h"
#include "system/threads.h"
#include "system/unique_fd.h"

namespace {

// OLD is read this much at a time and parsed a stretch of about
// kStretchBytes at a time, on up to kMostThreads threads.
constexpr std::size_t kReadBytes = std::size_t{4} << 20;
constexpr std::size_t kStretchBytes = std::size_t{16} << 20;
constexpr std::size_t kMostThreads = 16;

// What one line gives the index; each member is set once seen with a value
// of the kind it must have.
struct OldLine {
  std::optional<std::uint64_t> device, file_inode;  // unsigned 64-bit, as lstat has them
  std::optional<std::int64_t> size, mtime, mtime_ns, ctime, ctime_ns, run_start;
  std::optional<std::array<std::uint8_t, kEarlyDigestBytes>> digest;
  bool regular = false;
};

template <typename Integer>
std::optional<Integer> integer_of(std::string_view word) {
  Integer value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Each byte's value as a hex digit, or 0xff for one that is not.
constexpr std::array<std::uint8_t, 256> make_hex_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (std::size_t digit = 0; digit < 10; ++digit) {
    values['0' + digit] = static_cast<std::uint8_t>(digit);
  }
  for (std::size_t digit = 0; digit < 6; ++digit) {
    values['a' + digit] = static_cast<std::uint8_t>(10 + digit);
    values['A' + digit] = static_cast<std::uint8_t>(10 + digit);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kHexValues = make_hex_values();

std::optional<std::array<std::uint8_t, kEarlyDigestBytes>> digest_of(std::string_view hex) {
  if (hex.size() != 2 * kEarlyDigestBytes) return std::nullopt;
  std::array<std::uint8_t, kEarlyDigestBytes> bytes{};
  unsigned invalid = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t high = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    std::uint8_t low = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    invalid |= high | low;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0f));
  }
  // A digit's value has no bit of 0xf0.
  if ((invalid & 0xf0) != 0) return std::nullopt;
  return bytes;
}

std::size_t slot_of(const FileStamp& stamp, std::size_t mask) {
  std::uint64_t hash = stamp.inode * 0x9e3779b97f4a7c15ULL;
  hash ^= stamp.device + 0x7f4a7c159e3779b9ULL + (hash << 6) + (hash >> 2);
  hash ^= (static_cast<std::uint64_t>(stamp.ctime) << 30) ^ stamp.ctime_ns;
  hash *= 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(hash ^ (hash >> 33)) & mask;
}

// Where `stamp`'s entry is, or the empty slot it would take.
std::size_t find_slot(const ReuseIndex& index, const FileStamp& stamp) {
  std::size_t mask = index.slots.size() - 1;
  std::size_t at = slot_of(stamp, mask);
  while (index.slots[at] != nullptr && index.slots[at]->stamp != stamp) at = (at + 1) & mask;
  return at;
}

// Takes one line's members from what the snapshot reader made of it.
void take_members(const SnapshotLine& parsed, OldLine& line) {
  for (const LineMember& member : parsed.members) {
    std::string_view key = member_name(parsed, member);
    std::string_view value = member_value(parsed, member);
    std::optional<std::uint64_t>* identity = key == "device"       ? &line.device
                                             : key == "file_inode" ? &line.file_inode
                                                                   : nullptr;
    std::optional<std::int64_t>* number = key == "size"        ? &line.size
                                          : key == "mtime"     ? &line.mtime
                                          : key == "mtime_ns"  ? &line.mtime_ns
                                          : key == "ctime"     ? &line.ctime
                                          : key == "ctime_ns"  ? &line.ctime_ns
                                          : key == "run_start" ? &line.run_start
                                                               : nullptr;
    // A string's value is its JSON text, quotes included.
    bool string = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    std::string_view inside = string ? value.substr(1, value.size() - 2) : std::string_view();
    if (identity != nullptr) {
      *identity = integer_of<std::uint64_t>(value);
    } else if (number != nullptr) {
      *number = integer_of<std::int64_t>(value);
    } else if (key == "type") {
      line.regular = string && inside == "regular";
    } else if (key == "sha256") {
      line.digest = string ? digest_of(inside) : std::nullopt;
    }
  }
}

// What one stretch of whole lines gives, parsed on any thread.
struct ParsedPart {
  std::string_view text;
  bool mapped = false;  // its bytes are pages of OLD mapped, given back once parsed
  std::vector<ReuseEntry> entries{};
  std::size_t lines = 0;
  std::size_t usable_lines = 0;
  std::size_t bad_line = 0;  // the first line that is not one, counted from 1 in the part; 0: none
  std::string problem{};     // what is wrong with it
  bool out_of_memory = false;
};

// Adds the entry a line proves to `entries`, counting it in
// `usable_lines` when it has every member a stamp and the proof need.
void add_line(std::vector<ReuseEntry>& entries, std::size_t& usable_lines, const OldLine& line) {
  if (!line.device || !line.file_inode || !line.size || !line.mtime || !line.mtime_ns ||
      !line.ctime || !line.ctime_ns || !line.run_start) {
    return;
  }
  ++usable_lines;
  constexpr std::int64_t kSecond = 1000000000;
  if (*line.mtime_ns < 0 || *line.mtime_ns >= kSecond || *line.ctime_ns < 0 ||
      *line.ctime_ns >= kSecond) {
    return;
  }
  // Only a status that settled before the run began proves the digest.
  if (!line.regular || !line.digest || *line.ctime > *line.run_start - kSettledSeconds) return;
  ReuseEntry entry;
  entry.stamp = {.device = *line.device,
                 .inode = *line.file_inode,
                 .size = *line.size,
                 .mtime = *line.mtime,
                 .ctime = *line.ctime,
                 .mtime_ns = static_cast<std::uint32_t>(*line.mtime_ns),
                 .ctime_ns = static_cast<std::uint32_t>(*line.ctime_ns)};
  entry.digest = *line.digest;
  entries.push_back(entry);
}

// About the length of a line that proves a digest: room for the entries of
// a part is made for lines of this length, and grows if they are shorter.
constexpr std::size_t kEntryLineBytes = 400;

// A thread's parser and line, kept from part to part.
struct PartParser {
  LineParser parser{};
  SnapshotLine parsed{};
};

// Gives back the whole pages of a part parsed from the mapping: what is held
// of OLD is then the parts being parsed, not all of it. A page shared with
// the next part is read again from the file if it needs it.
void give_back_pages(const ParsedPart& part) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<std::uintptr_t>(part.text.data());
  // Where its first whole page starts, and how many whole pages follow.
  std::size_t skip = (page - start % page) % page;
  if (part.text.size() <= skip) return;
  std::size_t length = (part.text.size() - skip) / page * page;
  // The mapping is PROT_READ: the pages are dropped, never written.
  char* first = const_cast<char*>(part.text.data()) + skip;
  if (length != 0) ::madvise(first, length, MADV_DONTNEED);
}

void parse_part(ParsedPart& part, PartParser& reader) {
  LineParser& parser = reader.parser;
  SnapshotLine& parsed = reader.parsed;
  try {
    std::string_view text = part.text;
    part.entries.reserve(text.size() / kEntryLineBytes);
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      ++part.lines;
      OldLine line;
      part.problem = parse_snapshot_line(parser, text.substr(0, end), parsed);
      if (!part.problem.empty()) {
        part.bad_line = part.lines;
        return;
      }
      take_members(parsed, line);
      add_line(part.entries, part.usable_lines, line);
      text.remove_prefix(end + 1);
    }
  } catch (const std::bad_alloc&) {
    part.out_of_memory = true;
  }
}

// The parts of one stretch of whole lines, taken by each thread in turn.
struct ParseRound {
  std::vector<ParsedPart> parts;
  std::atomic<std::size_t> next = 0;
};

void parse_parts(ParseRound& round) {
  std::optional<PartParser> reader;
  for (std::size_t at = round.next.fetch_add(1); at < round.parts.size();
       at = round.next.fetch_add(1)) {
    try {
      if (!reader) reader.emplace();
    } catch (const std::bad_alloc&) {
      round.parts[at].out_of_memory = true;
      continue;
    }
    parse_part(round.parts[at], *reader);
    if (round.parts[at].mapped) give_back_pages(round.parts[at]);
  }
}

// Below this many bytes a stretch is parsed on the calling thread alone.
constexpr std::size_t kParallelBytes = std::size_t{1} << 20;

// Parses `text`, whole lines, into `index` on up to `threads` threads.
// Returns "" or the problem of the first line that is not one, as "line N:
// WHAT", N counted from 1 in OLD.
std::string parse_lines(std::string_view text, std::size_t threads, ReuseIndex& index,
                        bool mapped = false) {
  ParseRound round;
  std::size_t count = text.size() < kParallelBytes ? 1 : 4 * threads;
  std::size_t from = 0;
  for (std::size_t part = 1; part <= count && from < text.size(); ++part) {
    std::size_t end = text.size();
    if (part < count) {
      std::size_t feed = text.find('\n', std::max(from, text.size() / count * part));
      end = feed == std::string_view::npos ? text.size() : feed + 1;
    }
    round.parts.push_back({text.substr(from, end - from), mapped});
    from = end;
  }
  WorkerThreads workers;
  if (round.parts.size() > 1) start_workers<parse_parts>(workers, threads - 1, round);
  parse_parts(round);
  join_workers(workers);
  for (ParsedPart& part : round.parts) {
    if (part.out_of_memory) throw std::bad_alloc();
    if (part.bad_line != 0) {
      return "line " + std::to_string(index.lines + part.bad_line) + ": " + part.problem;
    }
    index.lines += part.lines;
    index.usable_lines += part.usable_lines;
    index.entries += part.entries.size();
    index.parts.push_back(std::move(part.entries));
  }
  return {};
}

// The table over the parts' entries: one entry a stamp, marked
// conflicting where two lines of it disagree.
void build_slots(ReuseIndex& index) {
  std::size_t size = 16;
  while (size < 2 * index.entries) size *= 2;
  index.slots.assign(size, nullptr);
  for (std::vector<ReuseEntry>& part : index.parts) {
    for (ReuseEntry& entry : part) {
      std::size_t at = find_slot(index, entry.stamp);
      if (index.slots[at] == nullptr) {
        index.slots[at] = &entry;
      } else if (index.slots[at]->digest != entry.digest) {
        index.slots[at]->conflicting = true;
      }
    }
  }
}

bool find_reused(const void* context, const FileStamp& stamp,
                 std::span<std::uint8_t, kEarlyDigestBytes> digest) {
  const auto& index = *static_cast<const ReuseIndex*>(context);
  const ReuseEntry* entry = index.slots[find_slot(index, stamp)];
  if (entry == nullptr || entry->conflicting) return false;
  std::copy(entry->digest.begin(), entry->digest.end(), digest.begin());
  return true;
}

// The index of every line read, the message line of why none can be used,
// or empty.
std::string complete_index(const std::string& named, ReuseIndex& index) {
  if (index.usable_lines == 0) {
    return named +
           "no line has what --reuse needs (device, file_inode, mtime_ns, ctime_ns, "
           "run_start): write it with --tree PATH --physical\n";
  }
  build_slots(index);
  return {};
}

// The rest of OLD, `text`, read to its end.
std::string parse_whole(std::string_view text, std::size_t threads, const std::string& named,
                        ReuseIndex& index, bool mapped = false) {
  std::size_t end = text.rfind('\n');
  std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
  if (std::string problem = parse_lines(text.substr(0, whole), threads, index, mapped);
      !problem.empty()) {
    return named + problem + "\n";
  }
  if (whole != text.size()) {
    return named + "cut short: line " + std::to_string(index.lines + 1) + " has no line feed\n";
  }
  return complete_index(named, index);
}

std::string message_name(const std::string& path) {
  return "fsjson-lines: " + quote_for_message(path) + ": ";
}

}  // namespace

void gather_reuse_line(ReuseGathering& gathering, const SnapshotLine& line) {
  OldLine old;
  take_members(line, old);
  std::size_t shard_at =
      std::hash<std::thread::id>()(std::this_thread::get_id()) % gathering.shards.size();
  ReuseShard& shard = gathering.shards[shard_at];
  std::lock_guard lock(shard.mutex);
  ++shard.lines;
  add_line(shard.entries, shard.usable_lines, old);
}

std::string finish_reuse_index(ReuseGathering& gathering, const std::string& path,
                               ReuseIndex& index) {
  for (ReuseShard& shard : gathering.shards) {
    index.lines += shard.lines;
    index.usable_lines += shard.usable_lines;
    index.entries += shard.entries.size();
    index.parts.push_back(std::move(shard.entries));
  }
  return complete_index(message_name(path), index);
}

std::string load_reuse_index(const std::string& path, std::size_t threads, ReuseIndex& index) {
  std::string named = message_name(path);
  UniqueFd owned;
  int fd = STDIN_FILENO;
  if (path != "-") {
    owned = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (owned.fd < 0) return named + std::strerror(errno) + "\n";
    fd = owned.fd;
  }
  threads = std::clamp<std::size_t>(threads, 1, kMostThreads);
  // A file is mapped and parsed whole, on every thread at once.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    auto size = static_cast<std::size_t>(status.st_size);
    // Not populated: each thread faults in the pages of its part, and gives
    // them back once it is parsed.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      struct Unmap {
        void* at;
        std::size_t size;
        ~Unmap() { ::munmap(at, size); }
      } unmap{mapped, size};
      return parse_whole(std::string_view(static_cast<const char*>(mapped), size), threads, named,
                         index, true);
    }
  }
  std::string buffer;
  for (;;) {
    std::size_t held = buffer.size();
    buffer.resize(held + kReadBytes);
    ssize_t got = ::read(fd, buffer.data() + held, kReadBytes);
    if (got < 0 && errno == EINTR) {
      buffer.resize(held);
      continue;
    }
    if (got < 0) return named + std::strerror(errno) + "\n";
    buffer.resize(held + static_cast<std::size_t>(got));
    if (got == 0) break;
    // Parsed a stretch of whole lines at a time, so that OLD is never held whole.
    if (buffer.size() < kStretchBytes) continue;
    std::size_t end = buffer.rfind('\n');
    if (end == std::string::npos) continue;
    if (std::string problem =
            parse_lines(std::string_view(buffer).substr(0, end + 1), threads, index);
        !problem.empty()) {
      return named + problem + "\n";
    }
    buffer.erase(0, end + 1);
  }
  return parse_whole(buffer, threads, named, index);
}

KnownDigests reuse_lookup(const ReuseIndex& index) { return {find_reused, &index}; }
