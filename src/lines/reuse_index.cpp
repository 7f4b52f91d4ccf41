#include "lines/reuse_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "json/message_quote.h"
#include "system/unique_fd.h"

namespace {

constexpr std::size_t kReadBytes = std::size_t{1} << 20;

// What one line gives the index; each member is set once seen with a value
// of the kind it must have.
struct OldLine {
  std::optional<std::int64_t> device, file_inode, size, mtime, mtime_ns, ctime, ctime_ns, run_start;
  std::optional<std::array<std::uint8_t, kEarlyDigestBytes>> digest;
  bool regular = false;
};

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
}

// A string from its opening quote; its raw text (escapes as written) in
// `raw`. False when it does not end on the line.
bool scan_string(std::string_view text, std::size_t& at, std::string_view& raw) {
  std::size_t start = ++at;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  if (at >= text.size()) return false;
  raw = text.substr(start, at - start);
  ++at;
  return true;
}

// Any value, nested ones whole, from its first character.
bool skip_value(std::string_view text, std::size_t& at) {
  std::size_t depth = 0;
  do {
    skip_space(text, at);
    if (at >= text.size()) return false;
    char c = text[at];
    if (c == '"') {
      std::string_view raw;
      if (!scan_string(text, at, raw)) return false;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++at;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return false;
      --depth;
      ++at;
    } else if (c == ',' || c == ':') {
      if (depth == 0) return false;
      ++at;
    } else {
      std::size_t start = at;
      while (at < text.size() && std::strchr(",:]} \t\r\"[{", text[at]) == nullptr) ++at;
      if (at == start) return false;
    }
  } while (depth != 0);
  return true;
}

std::optional<std::int64_t> integer_of(std::string_view word) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, kEarlyDigestBytes>> digest_of(std::string_view hex) {
  if (hex.size() != 2 * kEarlyDigestBytes) return std::nullopt;
  std::array<std::uint8_t, kEarlyDigestBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_digit(hex[2 * i]);
    int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

// Reads the members of one line, a JSON object; false when it is not one.
bool parse_line(std::string_view text, OldLine& line) {
  std::size_t at = 0;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '{') return false;
  ++at;
  skip_space(text, at);
  if (at < text.size() && text[at] == '}') return ++at, skip_space(text, at), at == text.size();
  for (;;) {
    skip_space(text, at);
    std::string_view key;
    if (at >= text.size() || text[at] != '"' || !scan_string(text, at, key)) return false;
    skip_space(text, at);
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    skip_space(text, at);
    std::optional<std::int64_t>* number = key == "device"       ? &line.device
                                          : key == "file_inode" ? &line.file_inode
                                          : key == "size"       ? &line.size
                                          : key == "mtime"      ? &line.mtime
                                          : key == "mtime_ns"   ? &line.mtime_ns
                                          : key == "ctime"      ? &line.ctime
                                          : key == "ctime_ns"   ? &line.ctime_ns
                                          : key == "run_start"  ? &line.run_start
                                                                : nullptr;
    std::size_t start = at;
    if (!skip_value(text, at)) return false;
    if (number != nullptr) {
      *number = integer_of(text.substr(start, at - start));
    } else if (key == "sha256" || key == "type") {
      std::string_view raw;
      std::size_t from = start;
      bool string = text[start] == '"' && scan_string(text, from, raw);
      if (key == "type") {
        line.regular = string && raw == "regular";
      } else {
        line.digest = string ? digest_of(raw) : std::nullopt;
      }
    }
    skip_space(text, at);
    if (at >= text.size()) return false;
    if (text[at] == '}') {
      ++at;
      skip_space(text, at);
      return at == text.size();
    }
    if (text[at] != ',') return false;
    ++at;
  }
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
  while (index.slots[at] != 0 && index.entries[index.slots[at] - 1].stamp != stamp) {
    at = (at + 1) & mask;
  }
  return at;
}

void add_line(ReuseIndex& index, const OldLine& line) {
  ++index.lines;
  if (!line.device || !line.file_inode || !line.size || !line.mtime || !line.mtime_ns ||
      !line.ctime || !line.ctime_ns || !line.run_start) {
    return;
  }
  ++index.usable_lines;
  // Only a status that settled before the run began proves the digest.
  if (!line.regular || !line.digest || *line.ctime > *line.run_start - kSettledSeconds) return;
  ReuseEntry entry;
  entry.stamp = {.device = static_cast<std::uint64_t>(*line.device),
                 .inode = static_cast<std::uint64_t>(*line.file_inode),
                 .size = *line.size,
                 .mtime = *line.mtime,
                 .ctime = *line.ctime,
                 .mtime_ns = static_cast<std::uint32_t>(*line.mtime_ns),
                 .ctime_ns = static_cast<std::uint32_t>(*line.ctime_ns)};
  entry.digest = *line.digest;
  index.entries.push_back(entry);
}

// The table over the entries: one entry a stamp, marked conflicting where
// two lines of it disagree.
void build_slots(ReuseIndex& index) {
  std::size_t size = 16;
  while (size < 2 * index.entries.size()) size *= 2;
  index.slots.assign(size, 0);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const ReuseEntry& entry = index.entries[i];
    std::size_t at = find_slot(index, entry.stamp);
    if (index.slots[at] != 0) {
      ReuseEntry& first = index.entries[index.slots[at] - 1];
      if (first.digest != entry.digest) first.conflicting = true;
      continue;
    }
    index.entries[kept] = entry;
    index.slots[at] = static_cast<std::uint32_t>(++kept);
  }
  index.entries.resize(kept);
  index.entries.shrink_to_fit();
}

bool find_reused(const void* context, const FileStamp& stamp,
                 std::span<std::uint8_t, kEarlyDigestBytes> digest) {
  const auto& index = *static_cast<const ReuseIndex*>(context);
  if (index.entries.empty()) return false;
  std::uint32_t slot = index.slots[find_slot(index, stamp)];
  if (slot == 0) return false;
  const ReuseEntry& entry = index.entries[slot - 1];
  if (entry.conflicting) return false;
  std::copy(entry.digest.begin(), entry.digest.end(), digest.begin());
  return true;
}

}  // namespace

std::string load_reuse_index(const std::string& path, ReuseIndex& index) {
  std::string named = "fsjson-lines: " + quote_for_message(path) + ": ";
  UniqueFd owned;
  int fd = STDIN_FILENO;
  if (path != "-") {
    owned = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (owned.fd < 0) return named + std::strerror(errno) + "\n";
    fd = owned.fd;
  }
  std::string buffer;
  std::size_t line_number = 0;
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
    std::size_t from = 0;
    for (std::size_t end = buffer.find('\n', held); end != std::string::npos;
         end = buffer.find('\n', from)) {
      ++line_number;
      OldLine line;
      if (!parse_line(std::string_view(buffer).substr(from, end - from), line)) {
        return named + "line " + std::to_string(line_number) + " is not a line of fsjson-lines\n";
      }
      add_line(index, line);
      from = end + 1;
    }
    buffer.erase(0, from);
  }
  if (!buffer.empty()) {
    return named + "cut short: line " + std::to_string(line_number + 1) + " has no line feed\n";
  }
  if (index.usable_lines == 0) {
    return named +
           "no line has what --reuse needs (device, file_inode, mtime_ns, ctime_ns, "
           "run_start): write it with --tree PATH --physical\n";
  }
  build_slots(index);
  return {};
}

KnownDigests reuse_lookup(const ReuseIndex& index) { return {find_reused, &index}; }
