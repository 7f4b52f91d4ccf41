#pragma once

#include <string>

#include "document_lines/lines_handler.h"
#include "progress/progress_line.h"

// A document's lines. The run (here, write_lines.cpp): the document read
// as events (document_lines/lines_reader.h) into the handler
// (document_lines/lines_handler.h), whose simple members are taken as text
// (reading/member_text.h); its events queued (document_lines/record_queue.h),
// framed in blocks (document_lines/record_framing.h), for the writer of the
// lines (document_lines/record_writer.h) on a thread of its own, with long
// files digested apart (document_lines/digest_jobs.h); each line
// (document_lines/line_record.h) kept in spools (document_lines/spool.h)
// until its path is known, then written out here. The members of a line are
// formatted where a tree's lines format theirs (line_format/line_members.h).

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
