/*
 * Packs a parsed line into a compact run of bytes and reads it back: the path's length and bytes,
 * a count byte, then for each kept member its number and a tagged value. The numbers come from a
 * MemberNames table that threads share, so packed lines can be compared only when they were packed
 * with the same table. A value's form depends on its text alone and loses nothing, so equal texts
 * give equal bytes.
 */
#include "snapshot_diff/packed_line.h"

#include <algorithm>
#include <charconv>

#include "system/invariant.h"

namespace {

// A tag is also the index into kTagTexts. Those below kNull are followed by data; from kNull on
// the tag is the whole value.
enum Tag : std::uint8_t {
  kText = 0,
  kDigest = 1,
  kNumber = 2,
  kNull = 3,
  kRegular = 4,
  kDirectory = 5,
  kSymlink = 6,
};

constexpr std::array<std::string_view, 7> kTagTexts = {
    "", "", "", "null", "\"regular\"", "\"directory\"", "\"symlink\""};

constexpr std::size_t kDigestBytes = 32;

// Seven bits a byte, the lowest first, the high bit set while more follow: 300 becomes AC 02, and
// 0 takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Moves `data` past the number. The high bits alone tell where it ends, so `data` must stand at
// the start of a whole varint.
std::uint64_t get_varint(const char*& data) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*data++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// Upper case is refused because digests are written back in lower case; such a text is kept as it
// is instead.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_digest_text(std::string_view text) {
  return text.size() == 2 * kDigestBytes + 2 && text.front() == '"' && text.back() == '"' &&
         std::all_of(text.begin() + 1, text.end() - 1, [](char c) { return hex_digit(c) >= 0; });
}

// Digits only, no leading zero but in "0" itself, and small enough.
bool is_number_text(std::string_view text) {
  // Nineteen digits always fit in 64 bits, twenty may not. A leading zero would be lost on the way
  // back, "007" returning as "7", so such texts are not numbers here.
  if (text.empty() || text.size() > 19) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Picks the first form that gives back exactly the same text: 300 becomes 02 AC 02. What has no
// shorter form, such as true, a negative number or an empty text, goes as kText with its length.
void pack_value(std::string& out, std::string_view text) {
  char first = text.empty() ? '\0' : text[0];
  if (first >= '0' && first <= '9' && is_number_text(text)) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    out += static_cast<char>(kNumber);
    put_varint(out, value);
    return;
  }
  if (first == '"' && is_digest_text(text)) {
    std::array<char, kDigestBytes + 1> bytes{};
    bytes[0] = static_cast<char>(kDigest);
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
      // The 1 and 2 step over the opening quote; the digits "a0" make 10 * 16 + 0 = 160.
      bytes[1 + i] =
          static_cast<char>(hex_digit(text[1 + 2 * i]) * 16 + hex_digit(text[2 + 2 * i]));
    }
    out.append(bytes.data(), bytes.size());
    return;
  }
  if (first == '"' || first == 'n') {
    for (std::size_t tag = kNull; tag < kTagTexts.size(); ++tag) {
      if (text == kTagTexts[tag]) {
        out += static_cast<char>(tag);
        return;
      }
    }
  }
  out += static_cast<char>(kText);
  put_varint(out, text.size());
  out += text;
}

// The end of the packed value at `data`.
const char* skip_value(const char* data) {
  auto tag = static_cast<std::uint8_t>(*data++);
  switch (tag) {
    case kText: {
      std::uint64_t size = get_varint(data);
      return data + size;
    }
    case kDigest:
      return data + kDigestBytes;
    case kNumber:
      get_varint(data);
      return data;
    default:
      FSJSON_ASSERT(tag < kTagTexts.size());
      return data;
  }
}

}  // namespace

namespace {

// One less than a power of two, so that masking also wraps a search from slot 511 to slot 0.
constexpr std::size_t kNameSlotMask = 511;

// Names are short and few: their length and two bytes spread them enough.
std::size_t name_slot(std::string_view name) {
  if (name.empty()) return 0;
  std::size_t first = static_cast<unsigned char>(name.front());
  std::size_t last = static_cast<unsigned char>(name.back());
  return (name.size() * 61 + first * 31 + last * 7) & kNameSlotMask;
}

// The number of `name`, or -1 when it has none yet (or its slot is being
// set on another thread).
int find_number(const MemberNames& names, std::string_view name) {
  // Searches without the lock. A slot holds a number plus one, 0 meaning empty, and an empty slot
  // ends the search, so the names must never fill all the slots. The acquire makes the name
  // written before the slot was set visible here.
  for (std::size_t slot = name_slot(name);; slot = (slot + 1) & kNameSlotMask) {
    int held = names.slots[slot].load(std::memory_order_acquire);
    if (held == 0) return -1;
    if (names.names[static_cast<std::size_t>(held - 1)] == name) return held - 1;
  }
}

}  // namespace

int member_number(MemberNames& names, std::string_view name, bool kept) {
  if (int found = find_number(names, name); found >= 0) return found;
  std::lock_guard lock(names.adding);
  // Looked up again, as another thread may have added the name before the lock was had. `kept`
  // counts only for the call that adds the name.
  if (int found = find_number(names, name); found >= 0) return found;
  std::size_t number = names.count.load(std::memory_order_relaxed);
  if (number == kMaxMemberNames) return -1;
  names.names[number] = std::string(name);
  names.kept[number] = kept;
  std::size_t slot = name_slot(name);
  while (names.slots[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & kNameSlotMask;
  // The slot is set last: its release publishes the name and its `kept` flag to threads searching
  // without the lock.
  names.slots[slot].store(static_cast<std::int16_t>(number + 1), std::memory_order_release);
  names.count.store(number + 1, std::memory_order_release);
  return static_cast<int>(number);
}

// Appends to `out`, so lines can be packed one after another. `kept_name` is asked only about
// names not found in the table. False means the table is full, and `out` then ends in an
// unfinished line.
bool pack_line(const SnapshotLine& line, MemberNames& names,
               const std::function<bool(std::string_view)>& kept_name, std::string& out) {
  put_varint(out, line.path.size());
  out += line.path;
  std::size_t count_at = out.size();
  // Holds the place of the count, which is known only once the members not kept have been passed
  // over.
  out += '\0';
  std::size_t count = 0;
  for (const LineMember& member : line.members) {
    std::string_view name = member_name(line, member);
    int number = find_number(names, name);
    if (number < 0) number = member_number(names, name, kept_name(name));
    if (number < 0) return false;
    if (!names.kept[static_cast<std::size_t>(number)]) continue;
    out += static_cast<char>(number);
    pack_value(out, member_value(line, member));
    ++count;
  }
  // Fewer members than names: one byte holds the count.
  FSJSON_ASSERT(count <= kMaxMemberNames);
  out[count_at] = static_cast<char>(count);
  return true;
}

// Returns where the next packed line would start. Each value keeps its tag, as append_packed_value
// needs it.
const char* unpack_line(const char* data, PackedLine& line) {
  std::uint64_t size = get_varint(data);
  line.path = std::string_view(data, size);
  data += size;
  std::size_t count = static_cast<unsigned char>(*data++);
  line.members.clear();
  for (std::size_t i = 0; i < count; ++i) {
    auto name = static_cast<std::uint8_t>(*data++);
    const char* end = skip_value(data);
    line.members.push_back({name, std::string_view(data, static_cast<std::size_t>(end - data))});
    data = end;
  }
  return data;
}

// Undoes pack_value, giving the JSON text again; a kText value already has its quotes, a digest
// gets them here. `value` must be one whole packed value, tag first.
void append_packed_value(std::string& out, std::string_view value) {
  const char* data = value.data();
  auto tag = static_cast<std::uint8_t>(*data++);
  switch (tag) {
    case kText: {
      std::uint64_t size = get_varint(data);
      out.append(data, size);
      return;
    }
    case kDigest: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += '"';
      for (std::size_t i = 0; i < kDigestBytes; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
      out += '"';
      return;
    }
    case kNumber: {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, get_varint(data)).ptr;
      out.append(digits, end);
      return;
    }
    default:
      out += kTagTexts[tag];
  }
}
