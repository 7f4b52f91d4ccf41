#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Snapshots read back: the lines fsjson-lines wrote, from a file or as a
// tree's lines are made. One line parsed into a record of member name ->
// value text (here, snapshot_line.h), a lines file or stream cut into
// its lines, each parsed in turn (snapshot/lines_file.h), or by threads a
// batch at a time, each line made ready there for what takes the lines in
// order (snapshot/parse_workers.h), and that fed on a thread of its own
// beside the one making the lines (snapshot/line_feed_thread.h).
//
// Values are normalised so that equal values are equal bytes whoever wrote
// them: strings in the JSON form fsjson's writer gives (json/quoting.h),
// numbers as written, and a "content" array (or null) as the "sha256" of
// its bytes (or null), so that lines with --content compare with lines with
// digests and no array is held.

struct LineMember {
  std::uint32_t name_at = 0;
  std::uint32_t name_size = 0;
  std::uint32_t value_at = 0;
  std::uint32_t value_size = 0;
};

struct SnapshotLine {
  std::string path;                 // the path's JSON text, without its quotes
  std::vector<LineMember> members;  // every member but "path", in the line's order
  std::string text;                 // the members' names (JSON text without quotes) and value texts
  // What the reader's preparing step made of the line on the thread that
  // parsed it (snapshot/parse_workers.h), for the step that takes the lines
  // in order.
  std::string prepared{};
  std::uint64_t prepared_mark = 0;
};

inline std::string_view member_name(const SnapshotLine& line, const LineMember& member) {
  return std::string_view(line.text).substr(member.name_at, member.name_size);
}

inline std::string_view member_value(const SnapshotLine& line, const LineMember& member) {
  return std::string_view(line.text).substr(member.value_at, member.value_size);
}

// RapidJSON's reader and a digest, kept from line to line.
struct LineParserState;
struct LineParser {
  std::unique_ptr<LineParserState> state;
  LineParser();
  ~LineParser();
  LineParser(LineParser&&) noexcept;
  LineParser& operator=(LineParser&&) noexcept;
};

// Parses one line, its line feed left out, into `line`: an object with a
// string "path", each member named once, valid UTF-8. Returns "" or what is
// wrong with it. A line as fsjson-lines writes it is read by a plain scan of
// its bytes; any other by RapidJSON's reader, as
// parse_snapshot_line_in_full does, with the same record as the outcome.
std::string parse_snapshot_line(LineParser& parser, std::string_view text, SnapshotLine& line);

// Parses the line with RapidJSON's reader whatever it holds.
std::string parse_snapshot_line_in_full(LineParser& parser, std::string_view text,
                                        SnapshotLine& line);
