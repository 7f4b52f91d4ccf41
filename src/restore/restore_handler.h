#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reading/byte_block.h"
#include "reading/document_reader.h"
#include "reading/document_stream.h"
#include "reading/parted_decode.h"
#include "restore/node_frame.h"
#include "restore/write_behind.h"

// Receives the JSON reader's events for one document and builds the tree as
// they come: directories as their children begin, files as their content
// arrives, everything else when its node ends. The methods are the reader's
// handler concept (sizes are the reader's SizeType, an unsigned); each
// returns false to stop the reader, with `stop` saying why.
struct RestoreHandler {
  using Ch = char;

  DocumentStream* in = nullptr;
  int parent_fd = -1;     // the directory the root's entry goes in
  std::string root_path;  // the destination as the user gave it, for messages
  bool owners = false;    // set owner and group from the document
  int report_fd = -1;     // where skipped nodes are listed; -1 drops the list
  bool byte_runs = true;  // take runs of content bytes without the reader
  ByteRunDecoder decoder = ByteRunDecoder::portable;  // with this decoder
  std::unique_ptr<ContentDecoders> decoders;          // for long runs, where set

  std::vector<NodeFrame> frames;  // the root first, the node being read last
  // Levels whose entries are kept open at once, the deepest ones (2 or more:
  // a directory and the entry made in it); those above are reopened through
  // "..". Fewer than the descriptors a run may still open.
  std::size_t open_levels = 32;
  bool root_done = false;
  std::string root_entry;  // the name the root entry is made under in parent_fd
  std::optional<std::pair<dev_t, ino_t>> root_identity;
  std::unique_ptr<std::uint8_t[]> content;  // bytes on their way to the open file
  std::size_t content_used = 0;
  WriteBehind writes;    // writes them while the next are decoded
  bool skipped = false;  // some node was listed as not restored, or not as in the document
  int report_error = 0;  // errno of a failed write of that list, which stops the run

  ReadError stop;  // why the event that stopped the reader did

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

// Sets up `handler` (which cannot move: the writer thread holds on to it).
void start_restore_handler(RestoreHandler& handler, DocumentStream& in, int parent_fd,
                           std::string root_path);
