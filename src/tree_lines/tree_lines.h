#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "document/read_ahead.h"
#include "json/text_sink.h"
#include "line_format/lines_options.h"
#include "progress/progress_line.h"
#include "walk/descriptor_cache.h"
#include "walk/known_digest.h"
#include "walk/scan.h"
#include "walk/tree_node.h"

// A scanned tree's lines, the second output of fsjson's engine: the same
// cursor and descriptor cache as the document (document/), with workers of
// the pool digesting each regular file ahead (tree_lines/tree_digests.h)
// rather than rendering its node, except those whose digest the caller
// knows (walk/known_digest.h). Each line
// is made as its node is reached, its path from the names above it, with
// the members the lines of the tree's document would have
// (line_format/line_members.h), and those of a tree scanned without following
// links.

struct TreeLinesOptions {
  LinesOptions lines;
  std::size_t threads = 1;
  std::size_t read_ahead_budget = kReadAheadBudget;
  // With --content, a regular file larger than this is read and written a
  // stretch of this many bytes at a time.
  std::size_t whole_file = kReadAheadBudget / 4;
  DescriptorCache* cache = nullptr;
  // Warnings (a file that kept changing while it was read, or could not be
  // read) go here, after the lines before them; -1 drops them.
  int warning_fd = -1;
  // The faults the scan went on past, each written there after the line of
  // the node it names.
  const std::vector<ScanWarning>* scan_warnings = nullptr;
  // The scan the tree is read from as it goes on (walk/scan.h), or null for
  // a tree scanned whole. What it meets is written at the node it names: a
  // cycle or a fault gone on past after its line, and a fault that ends the
  // scan thrown there, after every line before it.
  ScanWindow* window = nullptr;
  ProgressLine* progress = nullptr;  // counts the lines written; null for none
  // In a tree scanned without following links: when the run began, whole
  // seconds since the epoch, which each line holds; and, when not null,
  // the digests known for a file's status as the scan found it, which are
  // written without the file being read (the scan's own known ones come as
  // its early digests).
  std::int64_t run_start = 0;
  const KnownDigests* known_digests = nullptr;
};

// Writes the lines of every node in document order into `out`. A file the
// document would hold as bytes has its SHA-256 (or, with --content, those
// bytes), one whose content would be null has null; none is read with
// `digest` off. Throws std::filesystem::filesystem_error where the document
// would end the run: the process ran out of descriptors or memory; and, in
// a window, at a fault of the scan that ends it.
void write_tree_lines(TextSink& out, const FileTree& tree, const TreeLinesOptions& options);
