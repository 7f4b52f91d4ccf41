/*
 * Turns the handler's events into spooled text that can be walked again once the whole document is
 * read. `lines` gets a mark for each start, end and leaf, with a leaf's record right behind its
 * mark, while records of nodes with children go to `subtrees`. A content array must be started,
 * filled and ended before write_node is called for its node, because the record takes the digest
 * or text length of the last array from the writer.
 */
#include "document_lines/record_writer.h"

#include "line_format/digest_text.h"
#include "line_format/line_members.h"
#include "line_format/line_string.h"

namespace {

// Every member but "children" in the document's order, "content" as its
// digest unless kept.
void make_record(const RecordWriter& w, const NodeValues& node, std::string_view name,
                 std::string_view type, LineRecord& record) {
  record.name.clear();
  record.content_length = 0;
  append_line_string(record.name, name);
  LineContent content = !node.content_array ? LineContent::null
                        : w.options.content ? LineContent::array
                                            : LineContent::digest;
  // Both brackets count, so an empty array has length 2, and 0 is left to mean that there is no
  // text to copy.
  if (content == LineContent::array) record.content_length = w.content.size - w.content_start;
  format_line_members(w.options, node.numbers, content,
                      std::string_view(w.content_digest.data(), w.content_digest.size()),
                      record.name, type, record.before, record.after);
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
  // Holds the node's place until it ends, since its record is complete only after its children.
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
  if (n == 0) return;
  if (!writer.options.content) {
    sha256_add(writer.digest, bytes, n);
    return;
  }
  std::string_view written = format_content_bytes(writer.content_text, bytes, n, writer.first_byte);
  spool_append(writer.content, written);
}

void write_content_end(RecordWriter& writer) {
  if (writer.options.content) {
    spool_append(writer.content, std::string_view("]"));
  } else {
    writer.content_digest = digest_hex(sha256_value(writer.digest));
  }
}

void write_node(RecordWriter& writer, const NodeValues& node, std::string_view name,
                std::string_view type) {
  LineRecord& record = writer.record;
  make_record(writer, node, name, type, record);
  if (node.has_children) {
    // Nodes end in another order than they begin: a root numbered 0 ends after its child numbered
    // 1, whose record then lies first in `subtrees`. The offset kept by number restores the order
    // of beginnings.
    writer.subtree_offsets[node.subtree] = writer.subtrees.size;
    append_record(writer.subtrees, record);
    spool_append(writer.lines, std::string_view("E"));
  } else {
    spool_append(writer.lines, std::string_view("L"));
    // Appended before digest_at is taken, which counts back from the new end: with 1000 bytes in
    // `lines` and 20 in `after`, the digest starts at 1000 - 20 - 65 = 915.
    append_record(writer.lines, record);
    // The digest and its closing quote end `before`.
    writer.digest_at = writer.lines.size - record.after.size() - 65;
  }
}

bool writer_failed(const RecordWriter& writer) {
  return writer.lines.error != 0 || writer.subtrees.error != 0 || writer.content.error != 0;
}
