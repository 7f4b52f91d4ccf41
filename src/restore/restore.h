#pragma once

#include <optional>
#include <string>

#include "progress/progress_line.h"
#include "reading/byte_block.h"

// fsjson-restore: the run (here, restore.cpp), its command line
// (restore/command_line.h) and destination (restore/destination_path.h);
// the document read as events (restore/document_reader.h) into the handler
// that builds the tree (restore/restore_handler.h), with the node's members,
// names and frames (reading/node_member.h, restore/node_name.h, node_frame.h);
// entries made by descriptor (restore/dir_entries.h) in the staging
// directory (restore/staging_directory.h), removed on failure
// (restore/remove_tree.h); content written behind (restore/write_behind.h),
// its runs of zeros left as holes (restore/sparse_write.h); the descriptors a
// run needs, counted before it starts (restore/run_descriptors.h).

// Where a restored tree goes: a new entry `name` in the open directory
// `parent_fd`. `shown` names it in messages (the path as the user gave it).
struct Destination {
  int parent_fd = -1;
  std::string name;
  std::string shown;
};

struct RestoreOptions {
  bool owners = false;  // set owner and group from the document (needs privilege)
  int report_fd = 2;    // skipped nodes are listed here, one line each; -1 drops them
  // Runs of content bytes are taken from the input directly rather than one
  // number at a time through the JSON reader. The two must agree on every
  // input; turning it off lets a test compare them.
  bool byte_runs = true;
  // The block decoder for those runs; the widest the CPU has by default.
  std::optional<ByteRunDecoder> decoder;
  // A signalfd of the signals that stop a run; -1 for none. A signal read
  // from it ends the run as an error, with the partial tree removed.
  int interrupt_fd = -1;
  ProgressLine* progress = nullptr;  // the bytes read, on a terminal; null for none
};

struct RestoreOutcome {
  // 0 all restored; 1 error (nothing at the destination); 2 some nodes
  // skipped or not restored as in the document; 128 + the signal when one
  // ended the run (SIGPIPE for a list of skipped nodes nobody reads).
  int status = 0;
  std::string error;  // the message line when the status is 1
};

// Reads a document (fsjson's framing skipped when present) from `document_fd`
// and builds its tree in a private staging directory made beside the
// destination, then renames it out of there into place, never over an
// existing entry. On any error, or a signal, the partial tree is removed
// again; the staging directory is removed in every case.
RestoreOutcome restore_document(int document_fd, const Destination& destination,
                                const RestoreOptions& options);
