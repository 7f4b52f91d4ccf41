#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lines/line_record.h"
#include "lines/sha256.h"
#include "lines/spool.h"
#include "reading/document_stream.h"
#include "reading/read_error.h"
#include "restore/node_member.h"

struct LinesOptions {
  bool content = false;  // keep "content" as the array instead of its SHA-256
  bool stable = false;   // leave out atime, ctime, inode and parent
};

// Where the reader is inside one node.
enum class LinesSlot : std::uint8_t { key, value, children, content };

// One node being read, from the root down to where the reader is.
struct LinesFrame {
  std::uint16_t seen = 0;
  Member member = Member::atime;
  LinesSlot slot = LinesSlot::key;

  std::int64_t atime = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::uint64_t inode = 0;
  std::uint64_t parent = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  bool typed = false;
  bool content_array = false;  // "content" is an array, not null
  bool has_children = false;
  std::size_t subtree = 0;          // with children: its number among such nodes, in document order
  std::uint64_t content_start = 0;  // with --content: where its text begins in the content spool
  std::array<char, 64> digest{};
  std::string name;
  std::string type;
};

// Receives the JSON reader's events for one document and puts every node's
// line aside as the node ends (see line_record.h); the handler concept of
// the reader in reading/document_reader.h.
struct LinesHandler {
  using Ch = char;

  DocumentStream* in = nullptr;
  LinesOptions options;
  std::vector<LinesFrame> frames;
  std::vector<LinesFrame> spare_frames;  // ended ones, kept for their strings' room
  LineRecord record;                     // the one being put aside, kept for its room
  Spool lines;
  Spool subtrees;  // records of nodes with children, at `subtree_offsets`
  std::vector<std::uint64_t> subtree_offsets;
  Spool content;  // with --content: the arrays' text
  Sha256 digest;
  std::unique_ptr<std::uint8_t[]> bytes;  // content bytes not yet digested or written
  std::size_t bytes_used = 0;
  bool first_byte = false;   // with --content: no byte of the array written yet
  std::string content_text;  // with --content: room to format bytes in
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
