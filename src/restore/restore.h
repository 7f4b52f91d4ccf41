#pragma once

#include <string>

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
};

struct RestoreOutcome {
  int status = 0;     // 0 all restored, 1 error (nothing at the destination), 2 some nodes skipped
  std::string error;  // the message line when the status is 1
};

// Reads a document (fsjson's framing skipped when present) from `document_fd`
// and builds its tree under a temporary name beside the destination, then
// renames it into place, never over an existing entry. On any error the
// temporary tree is removed again.
RestoreOutcome restore_document(int document_fd, const Destination& destination,
                                const RestoreOptions& options);
