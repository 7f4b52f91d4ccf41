#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line_format/lines_options.h"

// fsjson-lines, the program, above a document's lines and a tree's: its
// run (lines/main.cpp), which writes a document's lines
// (document_lines/write_lines.h) or, with --tree, a tree's
// (tree_lines/tree_lines.h); its command line (here, command_line.h), which
// fills the options record (line_format/lines_options.h); the standard
// streams held when closed (lines/standard_streams.h); and the digests an
// earlier run's lines prove, for --reuse (lines/reuse_index.h).

enum class LinesAction : std::uint8_t { write, help, version, usage_error };

struct LinesCommandLine {
  LinesAction action = LinesAction::write;
  LinesOptions options;
  std::string document = "-";  // a path, or "-" for standard input
  bool from_tree = false;      // --tree: the lines of the tree at `tree`, read by fsjson's engine
  std::string tree;
  bool physical = false;    // --physical: no link followed, each a line of its own
  bool keep_going = false;  // --keep-going: the tree's faults are warnings, status 1 at the end
  bool one_file_system = false;      // --one-file-system: no other file system entered
  std::vector<std::string> exclude;  // --exclude PATTERN, each: entries left out
  // --diff OLD: the differences between the lines file OLD and NEW (the
  // DOCUMENT operand, a lines file here) or the tree at `tree`.
  bool diff = false;
  std::string old_lines;
  std::vector<std::string> ignore;   // --ignore MEMBER,...
  std::vector<std::string> compare;  // --compare MEMBER,...
  bool reusing = false;  // --reuse OLD: digests proven by OLD's lines are not read again
  std::string reuse;     // OLD, a path or "-"
  std::string error;     // the message line for a usage error
  int error_status = 1;  // 2 with --diff, as diff's trouble
};

// The command line as --help's synopses give it: a document's lines, a
// tree's, or with --diff two snapshots compared (OLD and NEW, or OLD and a
// tree). Every option that takes a
// value takes it as `--opt=VALUE` (any VALUE, one beginning with "-"
// included) or as the next argument `--opt VALUE`, which must then not
// begin with "-": an option there is refused rather than taken for the
// value. "--" ends the options, and "-" alone is standard input, not an
// option. A usage error's message ends with the synopsis of the form the
// command line was taking, as --help writes it on one line.
LinesCommandLine parse_lines_command_line(int argc, const char* const* argv);

std::string lines_help_text();
