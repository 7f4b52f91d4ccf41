#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document_lines/record_queue.h"
#include "line_format/lines_options.h"
#include "reading/document_stream.h"
#include "reading/node_grammar.h"
#include "reading/parted_decode.h"
#include "reading/read_error.h"

// Hands every node of a valid document to the record writer as the node
// ends, and its content as it comes (the sink concept of
// reading/node_grammar.h).
struct LinesHandler {
  static constexpr bool kMemberRuns = true;

  DocumentStream* in = nullptr;
  LinesOptions options;
  std::unique_ptr<RecordQueue> records;       // where ended nodes go
  std::unique_ptr<ContentDecoders> decoders;  // for long content arrays
  std::uint64_t subtrees_started = 0;         // nodes with children seen so far
  std::vector<std::uint64_t> subtrees;        // a level's number among them, where it has children
  std::unique_ptr<std::uint8_t[]>
      bytes;  // a member run's content bytes, until the array is known whole
  ReadError stop;

  bool begin_node(std::size_t /*level*/) { return true; }
  bool first_child(std::size_t level);
  bool content_start(std::size_t level);
  bool content_byte(std::uint8_t byte);
  bool content_end(std::size_t level);
  const char* content_in_one(std::size_t level, const char* first);
  bool end_node(std::size_t level, const OpenNode& node);
};

// `spool_directory` is where spools beyond a megabyte go.
LinesHandler make_lines_handler(DocumentStream& in, const LinesOptions& options,
                                const std::string& spool_directory);
