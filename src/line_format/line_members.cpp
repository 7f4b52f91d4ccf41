/*
 * Builds the text of a line around a node's content: one function produces the members before and
 * after it, another renders content bytes as comma-separated decimal numbers. Members are appended
 * with a leading comma, and format_line_members then adjusts the commas where the halves meet the
 * path or each other. The bytes' digits come from a table computed at compile time.
 */
#include "line_format/line_members.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "line_format/line_string.h"

namespace {

// Each byte as the array writes it, with the comma before it.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
};

constexpr ByteTexts make_byte_texts() {
  ByteTexts texts;
  for (unsigned byte = 0; byte < 256; ++byte) {
    // 7 gives a comma and one digit, length 2; 105 gives a comma and three digits, length 4, its
    // middle zero kept because the tests look at the whole byte.
    unsigned n = 0;
    texts.text[byte][n++] = ',';
    if (byte >= 100) texts.text[byte][n++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) texts.text[byte][n++] = static_cast<char>('0' + byte / 10 % 10);
    texts.text[byte][n++] = static_cast<char>('0' + byte % 10);
    texts.length[byte] = static_cast<std::uint8_t>(n);
  }
  return texts;
}

constexpr ByteTexts kByteTexts = make_byte_texts();

// `,"key":value`.
void add_number(std::string& text, std::string_view key, auto value) {
  text += ",\"";
  text += key;
  text += "\":";
  // Enough for any 64-bit integer, which takes at most 20 characters with its sign.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

void add_string(std::string& text, std::string_view key, std::string_view escaped_value) {
  text += ",\"";
  text += key;
  text += "\":\"";
  text += escaped_value;
  text += '"';
}

}  // namespace

void format_line_members(const LinesOptions& options, const NodeNumbers& numbers,
                         LineContent content, std::string_view digest,
                         std::string_view escaped_name, std::string_view type, std::string& before,
                         std::string& after, const PhysicalMembers* physical) {
  before.clear();
  after.clear();
  bool stable = options.stable;
  if (!stable) {
    add_number(before, "atime", numbers.atime);
    before.erase(0, 1);  // "path" and its comma come before
    before += ',';
  }
  switch (content) {
    case LineContent::null:
      before += options.content ? "\"content\":null" : "\"sha256\":null";
      break;
    case LineContent::array:
      before += "\"content\":";
      break;
    case LineContent::digest:
      before += "\"sha256\":\"";
      before += digest;
      before += '"';
      break;
    case LineContent::omitted:
      break;
  }
  // From here to type the keys run in alphabetical order, so a new member belongs in its sorted
  // place.
  if (!stable) add_number(after, "ctime", numbers.ctime);
  if (physical != nullptr && !stable) {
    add_number(after, "ctime_ns", physical->ctime_ns);
    add_number(after, "device", physical->device);
    add_number(after, "file_inode", physical->file_inode);
  }
  add_number(after, "group", numbers.group);
  if (!stable) add_number(after, "inode", numbers.inode);
  if (physical != nullptr) add_number(after, "links", physical->links);
  add_number(after, "mode", numbers.mode);
  add_number(after, "mtime", numbers.mtime);
  if (physical != nullptr) add_number(after, "mtime_ns", physical->mtime_ns);
  add_string(after, "name", escaped_name);
  add_number(after, "owner", numbers.owner);
  if (!stable) add_number(after, "parent", numbers.parent);
  if (physical != nullptr && !stable) add_number(after, "run_start", physical->run_start);
  add_number(after, "size", numbers.size);
  if (physical != nullptr && physical->link) add_string(after, "target", physical->escaped_target);
  after += ",\"type\":\"";
  append_line_string(after, type);
  after += "\"}\n";
  if (content == LineContent::omitted) {
    // No member between: one comma between the two halves.
    if (!before.empty()) {
      // Here before ends in the comma that follows atime, and after starts with its own.
      before.pop_back();
    } else {
      // With stable set before is empty, and the comma that follows the path already does this
      // one's work.
      after.erase(0, 1);
    }
  }
}

std::string_view format_content_bytes(std::string& room, const std::uint8_t* bytes, std::size_t n,
                                      bool& first_byte) {
  room.resize(4 * n);
  char* out = room.data();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& digits = kByteTexts.text[bytes[i]];
    // Four bytes are copied whatever the length, and the next entry overwrites the surplus. Room
    // for 4 * n is enough, since the position moves by at most 4 per byte.
    out[0] = digits[0];
    out[1] = digits[1];
    out[2] = digits[2];
    out[3] = digits[3];
    out += kByteTexts.length[bytes[i]];
  }
  std::string_view written(room.data(), static_cast<std::size_t>(out - room.data()));
  // The array's first byte has no comma before it.
  if (first_byte && !written.empty()) written.remove_prefix(1);
  // The flag carries over between calls, so an empty run leaves it for the next one.
  if (n != 0) first_byte = false;
  return written;
}
