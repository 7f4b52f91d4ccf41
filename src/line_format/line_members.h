#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line_format/lines_options.h"
#include "reading/node_member.h"

// The line format, below both a document's lines (document_lines/) and a
// tree's (tree_lines/), so that the two cannot drift apart: the
// members of a line after its path, in the document's order of a node's
// members, formatted in this one place (here, line_members.h); its strings,
// valid UTF-8 whatever a name holds (line_format/line_string.h); a
// digest's text (line_format/digest_text.h); and what
// the command line chose a line to hold (line_format/lines_options.h).

// What a line says of the node's content.
enum class LineContent : unsigned char {
  null,     // "sha256":null, or "content":null with --content
  array,    // "content": followed by the array's text, which goes between
  digest,   // "sha256":"HEX"
  omitted,  // no member at all (--no-digest)
};

// What a line of a tree scanned without following links adds: the object's
// identity in the file system, the nanoseconds of its times, when the run
// began (whole seconds since the epoch), and a link's target: all that
// shows, in a later run, that a regular file is still what it was when this
// one read it.
struct PhysicalMembers {
  std::uint64_t device = 0;
  std::uint64_t file_inode = 0;
  std::uint64_t links = 0;
  std::uint32_t mtime_ns = 0;
  std::uint32_t ctime_ns = 0;
  std::int64_t run_start = 0;
  bool link = false;                // a symbolic link: `target` is written
  std::string_view escaped_target;  // as append_line_string writes it
};

// Sets `before` to what follows `{"path":"PATH",` up to the content array's
// text (with --content) and `after` to the rest of the line, its line feed
// included. `escaped_name` is the name as append_line_string writes it;
// `digest` is 64 hex digits for LineContent::digest. `physical`, when not
// null, adds its members. --stable leaves out what changes when nothing real
// did, the device and file system inode numbers included (a copy of the tree
// has others), and the run's start.
void format_line_members(const LinesOptions& options, const NodeNumbers& numbers,
                         LineContent content, std::string_view digest,
                         std::string_view escaped_name, std::string_view type, std::string& before,
                         std::string& after, const PhysicalMembers* physical = nullptr);

// The text of `n` bytes of a content array, each with the comma before it
// but the array's first (`first_byte`, cleared once one is written), in
// `room`.
std::string_view format_content_bytes(std::string& room, const std::uint8_t* bytes, std::size_t n,
                                      bool& first_byte);
