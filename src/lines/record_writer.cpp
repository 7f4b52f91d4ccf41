/*
 * Turns decoded events into the text of the output lines and appends it to spools. An array's
 * bytes go either into a running digest or, when content is kept, as decimal text into the content
 * spool; write_node then builds the node's record from what the array left behind. So start, bytes
 * and end of an array must come before its node. Lines go to `lines`, with marks for where
 * subtrees start and end, while the record of a node with children goes to `subtrees`, its offset
 * kept by subtree number.
 */
#include "lines/record_writer.h"

#include <charconv>

#include "lines/line_string.h"

namespace {

// Each byte as the array writes it, with the comma before it.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
};

// Byte 7 gives ",7" with length 2, 42 gives ",42" with 3, and 205 gives ",205" with 4.
constexpr ByteTexts make_byte_texts() {
  ByteTexts texts;
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned n = 0;
    texts.text[byte][n++] = ',';
    if (byte >= 100) texts.text[byte][n++] = static_cast<char>('0' + byte / 100);
    // The remainder keeps an inner zero: 105 gives 10 % 10 = 0 and so ",105".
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
  // Enough for a 64-bit integer, which takes at most 20 characters with its sign.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

// The value is copied as it is, so the caller must have escaped it.
void add_string(std::string& text, std::string_view key, std::string_view escaped_value) {
  text += ",\"";
  text += key;
  text += "\":\"";
  text += escaped_value;
  text += '"';
}

// Every member but "children" in the document's order, "content" as its
// digest unless kept; --stable leaves out what changes when nothing real did.
void make_record(const RecordWriter& w, const NodeValues& node, std::string_view name,
                 std::string_view type, LineRecord& record) {
  // The record is used again for each node; clearing the strings drops the last node's text.
  record.name.clear();
  record.before.clear();
  record.after.clear();
  record.content_length = 0;
  append_line_string(record.name, name);
  bool stable = w.options.stable;
  std::string& before = record.before;
  if (!stable) {
    add_number(before, "atime", node.numbers.atime);
    // add_number puts the comma in front, but here it belongs behind: `,"atime":5` becomes
    // `"atime":5,`.
    before.erase(0, 1);  // "path" and its comma come before
    before += ',';
  }
  if (w.options.content) {
    before += node.content_array ? "\"content\":" : "\"content\":null";
    // Measured from the opening bracket to the end of the spool, so the closing bracket must have
    // been written: the bytes 1 and 2 give `[1,2]`, a length of 5.
    if (node.content_array) record.content_length = w.content.size - w.content_start;
  } else if (node.content_array) {
    before += "\"sha256\":\"";
    // Nothing but the closing quote may follow the digest in `before`, because write_node counts
    // back from there to find its place.
    before.append(w.content_digest.data(), w.content_digest.size());
    before += '"';
  } else {
    before += "\"sha256\":null";
  }
  std::string& after = record.after;
  if (!stable) add_number(after, "ctime", node.numbers.ctime);
  add_number(after, "group", node.numbers.group);
  if (!stable) add_number(after, "inode", node.numbers.inode);
  add_number(after, "mode", node.numbers.mode);
  add_number(after, "mtime", node.numbers.mtime);
  add_string(after, "name", record.name);
  add_number(after, "owner", node.numbers.owner);
  if (!stable) add_number(after, "parent", node.numbers.parent);
  add_number(after, "size", node.numbers.size);
  after += ",\"type\":\"";
  append_line_string(after, type);
  after += "\"}\n";
}

}  // namespace

RecordWriter make_record_writer(const LinesOptions& options, const std::string& spool_directory) {
  RecordWriter writer;
  writer.options = options;
  writer.lines = make_spool(spool_directory);
  writer.subtrees = make_spool(spool_directory);
  if (options.content) writer.content = make_spool(spool_directory);
  writer.digest = make_sha256();
  return writer;
}

void write_subtree_start(RecordWriter& writer) {
  // Holds the subtree's place, so its index is its number in order of starting; write_node puts in
  // the offset once the node itself comes.
  writer.subtree_offsets.push_back(0);
  spool_append(writer.lines, std::string_view("D"));
}

void write_content_start(RecordWriter& writer) {
  if (writer.options.content) {
    writer.content_start = writer.content.size;
    spool_append(writer.content, std::string_view("["));
    writer.first_byte = true;
  } else {
    sha256_begin(writer.digest);
  }
}

void write_content_bytes(RecordWriter& writer, const std::uint8_t* bytes, std::size_t n) {
  // Returning here leaves `first_byte` set for the first call that does bring a byte.
  if (n == 0) return;
  if (!writer.options.content) {
    sha256_add(writer.digest, bytes, n);
    return;
  }
  std::string& text = writer.content_text;
  // Four characters a byte is the most it can take, and it also keeps the fixed four-character
  // copies below inside the buffer.
  text.resize(4 * n);
  char* out = text.data();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& digits = kByteTexts.text[bytes[i]];
    out[0] = digits[0];
    out[1] = digits[1];
    out[2] = digits[2];
    out[3] = digits[3];
    // Moves on by the true length, so the next byte's text overwrites what was copied too much.
    out += kByteTexts.length[bytes[i]];
  }
  std::string_view written(text.data(), static_cast<std::size_t>(out - text.data()));
  // The array's first byte has no comma before it.
  if (writer.first_byte) written.remove_prefix(1);
  // Later calls keep their leading comma, which joins them to the text before: 7 and then 205 give
  // `7` and `,205`.
  writer.first_byte = false;
  spool_append(writer.content, written);
}

void write_content_end(RecordWriter& writer) {
  if (writer.options.content) {
    spool_append(writer.content, std::string_view("]"));
  } else {
    writer.content_digest = sha256_hex(writer.digest);
  }
}

void write_node(RecordWriter& writer, const NodeValues& node, std::string_view name,
                std::string_view type) {
  LineRecord& record = writer.record;
  make_record(writer, node, name, type, record);
  if (node.has_children) {
    // Taken before the append, so that it is where the record starts.
    writer.subtree_offsets[node.subtree] = writer.subtrees.size;
    append_record(writer.subtrees, record);
    spool_append(writer.lines, std::string_view("E"));
  } else {
    spool_append(writer.lines, std::string_view("L"));
    append_record(writer.lines, record);
    // The digest and its closing quote end `before`.
    writer.digest_at = writer.lines.size - record.after.size() - 65;
  }
}

bool writer_failed(const RecordWriter& writer) {
  return writer.lines.error != 0 || writer.subtrees.error != 0 || writer.content.error != 0;
}
