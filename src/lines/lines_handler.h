#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lines/lines_options.h"
#include "lines/record_queue.h"
#include "lines/record_writer.h"
#include "reading/document_stream.h"
#include "reading/parted_decode.h"
#include "reading/read_error.h"
#include "restore/node_member.h"

// Where the reader is inside one node.
enum class LinesSlot : std::uint8_t { key, value, children, content };

// One node being read, from the root down to where the reader is.
struct LinesFrame {
  std::uint16_t seen = 0;
  Member member = Member::atime;
  LinesSlot slot = LinesSlot::key;

  bool typed = false;
  NodeValues values;
  std::string name;
  std::string type;
};

// Receives the JSON reader's events for one document, checks them, and hands
// every node to the record writer as the node ends; the handler concept of
// the reader in reading/document_reader.h.
struct LinesHandler {
  using Ch = char;

  DocumentStream* in = nullptr;
  LinesOptions options;
  std::vector<LinesFrame> frames;
  std::vector<LinesFrame> spare_frames;       // ended ones, kept for their strings' room
  std::unique_ptr<RecordQueue> records;       // where ended nodes go
  std::unique_ptr<ContentDecoders> decoders;  // for long content arrays
  std::uint64_t subtrees_started = 0;         // nodes with children seen so far
  std::unique_ptr<std::uint8_t[]>
      bytes;  // a member run's content bytes, until the array is known whole
  std::size_t bytes_used = 0;
  ReadError stop;

  bool Null();
  bool Bool(bool value);
  bool Int(int value);
  bool Uint(unsigned value);
  bool Int64(std::int64_t value);
  bool Uint64(std::uint64_t value);
  bool Double(double value);
  bool RawNumber(const Ch* text, unsigned length, bool copy);
  bool String(const Ch* text, unsigned length, bool copy);
  bool StartObject();
  bool Key(const Ch* text, unsigned length, bool copy);
  bool EndObject(unsigned members);
  bool StartArray();
  bool EndArray(unsigned elements);
};

// `spool_directory` is where spools beyond a megabyte go.
LinesHandler make_lines_handler(DocumentStream& in, const LinesOptions& options,
                                const std::string& spool_directory);
