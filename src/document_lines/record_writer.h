#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/sha256.h"
#include "document_lines/line_record.h"
#include "document_lines/spool.h"
#include "line_format/lines_options.h"
#include "reading/node_member.h"

// What a node's line says besides its name and type, as the handler read it.
struct NodeValues {
  NodeNumbers numbers;
  bool content_array = false;  // "content" is an array, not null
  bool has_children = false;
  std::uint64_t subtree = 0;  // with children: its number among such nodes, in document order
};

// Puts every node's line aside as the handler finishes reading it (see
// line_record.h), digesting or formatting the content arrays on the way.
// The handler's events reach it in the document's order, through
// record_queue.h.
struct RecordWriter {
  LinesOptions options;
  LineRecord record;  // the one being put aside, kept for its room
  Spool lines;
  Spool subtrees;  // records of nodes with children, at `subtree_offsets`
  std::vector<std::uint64_t> subtree_offsets;
  Spool content;  // with --content: the arrays' text
  Sha256 digest;
  std::array<char, 64> content_digest{};  // of the last array that ended
  std::uint64_t content_start = 0;        // with --content: where the last array's text begins
  bool first_byte = false;                // with --content: no byte of the array written yet
  std::string content_text;               // with --content: room to format bytes in
  std::uint64_t digest_at = 0;            // where the digest of the last file's line is in `lines`
};

// `spool_directory` is where spools beyond a megabyte go.
RecordWriter make_record_writer(const LinesOptions& options, const std::string& spool_directory);

// The first child of the next node with children begins.
void write_subtree_start(RecordWriter& writer);
void write_content_start(RecordWriter& writer);
void write_content_bytes(RecordWriter& writer, const std::uint8_t* bytes, std::size_t n);
void write_content_end(RecordWriter& writer);
// A node ends; its content array, if any, was the last one.
void write_node(RecordWriter& writer, const NodeValues& node, std::string_view name,
                std::string_view type);

bool writer_failed(const RecordWriter& writer);
