#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reading/byte_block.h"
#include "reading/document_stream.h"
#include "reading/node_grammar.h"
#include "reading/parted_decode.h"
#include "restore/node_frame.h"
#include "restore/write_behind.h"

// Builds the tree from the events of a valid document's nodes as they come
// (the sink concept of reading/node_grammar.h): directories as their
// children begin, files as their content arrives, everything else when its
// node ends.
struct RestoreHandler {
  static constexpr bool kMemberRuns = false;

  DocumentStream* in = nullptr;
  const std::vector<OpenNode>* nodes = nullptr;  // the grammar's, while it reads
  int parent_fd = -1;                            // the directory the root's entry goes in
  std::string root_path;  // the destination as the user gave it, for messages
  bool owners = false;    // set owner and group from the document
  int report_fd = -1;     // where skipped nodes are listed; -1 drops the list
  bool byte_runs = true;  // take runs of content bytes without the reader
  ByteRunDecoder decoder = ByteRunDecoder::portable;  // with this decoder
  std::unique_ptr<ContentDecoders> decoders;          // for long runs, where set

  std::vector<NodeFrame> frames;  // one a level of `nodes`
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

  bool begin_node(std::size_t level);
  bool first_child(std::size_t level);
  bool content_start(std::size_t level);
  bool content_byte(std::uint8_t byte);
  bool content_end(std::size_t level);
  bool end_node(std::size_t level, const OpenNode& node);
};

// Sets up `handler` (which cannot move: the writer thread holds on to it).
void start_restore_handler(RestoreHandler& handler, DocumentStream& in, int parent_fd,
                           std::string root_path);
