#pragma once

#include <string>

#include "lines/lines_handler.h"
#include "progress/progress_line.h"

// fsjson-lines: the run (here, write_lines.cpp), its command line
// (lines/command_line.h, lines_options.h) and closed standard streams
// (lines/standard_streams.h); the document read as events
// (lines/lines_reader.h) into the handler (lines/lines_handler.h), whose
// simple members are taken as text (reading/member_text.h); the events queued
// (lines/record_queue.h) for the writer of the lines (lines/record_writer.h),
// which keeps each line (lines/line_record.h) in spools (lines/spool.h) until
// its path is known, with content digests (content/sha256.h). With --tree,
// a tree's lines straight from fsjson's engine (lines/tree_lines.h). Both
// format a line's members in one place (lines/line_members.h), its strings
// always valid UTF-8 (lines/line_string.h).

struct LinesOutcome {
  int status = 0;     // 0: every line written; 1: an error, in `error`
  std::string error;  // the message line
};

// Reads one document (fsjson's count prefix skipped when present) from
// `document_fd` and writes its nodes to `out_fd` as JSON Lines, in the
// document's order. A document is only known to be valid at its end, and a
// node's path only once the directories above it end, so nothing is written
// before the whole document has been read; until then the lines wait in
// spools under `spool_directory`. A `named` document, opened by its path
// (not standard input), is read at offsets where it is a regular file. The
// bytes read are shown on `progress`, unless it is null, and it is erased
// once the document has been read.
LinesOutcome write_lines(int document_fd, bool named, int out_fd, const LinesOptions& options,
                         const std::string& spool_directory, ProgressLine* progress);
