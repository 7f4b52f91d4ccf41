#pragma once

#include <cstdint>
#include <string>

#include "document_lines/spool.h"

// One node's line without its path, put aside until the names of the
// directories above it are known. The line is
//   {"path":"PATH/NAME",BEFORE CONTENT AFTER
// where CONTENT, `content_length` bytes of content text, is kept apart in a
// spool of its own (only with --content). Names are kept escaped, as the
// line has them.
struct LineRecord {
  std::string name;
  std::string before;
  std::uint64_t content_length = 0;
  std::string after;
};

// What the spool of lines holds, in the document's order of nodes: a node
// without children is one record where it ends; a node with children is a
// mark where its first child begins (its record is elsewhere, known only once
// it ends) and a mark where it ends.
enum class SpoolMark : char { leaf = 'L', subtree = 'D', subtree_end = 'E' };

void append_record(Spool& spool, const LineRecord& record);
// The next record of a spool read in sequence, or the one at `offset`.
bool read_record(Spool& spool, LineRecord& record);
bool read_record_at(Spool& spool, std::uint64_t offset, LineRecord& record);
