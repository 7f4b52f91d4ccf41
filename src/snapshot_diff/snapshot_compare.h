#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document_lines/spool.h"
#include "snapshot/snapshot_line.h"
#include "snapshot_diff/member_choice.h"
#include "snapshot_diff/packed_line.h"
#include "snapshot_diff/path_index.h"

// Two snapshots compared, line by line: the old side's lines held packed
// and indexed by path (snapshot_diff/path_index.h, snapshot_diff/packed_line.h),
// the new side's compared as they come, with the members the choice names
// (snapshot_diff/member_choice.h). What differs is put aside (spooled past
// a megabyte) and written only once both sides were read whole, in a fixed
// order: the new side's order, each changed, new or moved path at its new
// path's place, then the gone paths in the old side's order.
//
// A path gone and a path new that are one object (the same "device" and
// "file_inode", where both sides' lines have them) are one change, moved;
// several such gone paths are paired with the new ones in the two sides'
// orders.
//
// Compared are the members the choice takes that both sides' first lines
// (the roots') hold; "target", which only a link's line has, wherever both
// hold "links". A member the choice takes that one side lacks is not
// compared, and said so once.

struct SnapshotCompare {
  MemberChoice choice;
  std::string old_label;  // how messages name each side
  std::string new_label;
  MemberNames names{};
  PathIndex old_lines{};
  PathIndex new_only{};                  // the new side's lines of paths the old side lacks
  std::vector<std::string> old_first{};  // the member names of each side's first line
  std::vector<std::string> new_first{};
  bool old_started = false;
  bool new_started = false;
  std::vector<signed char> compared{};  // by name number: 1 compared, 0 not, -1 not known yet
  Spool out;
  std::string text{};
  PackedLine old_line{};
  PackedLine new_line{};
  std::vector<short> old_places{};  // scratch of the member comparison
  std::vector<short> new_places{};
  std::vector<std::uint8_t> numbers{};
  std::vector<std::string> notes{};  // lines for standard error, once the new side began
  std::uint64_t differences = 0;
};

SnapshotCompare make_snapshot_compare(MemberChoice choice, std::string old_label,
                                      std::string new_label, std::string spool_directory);

// Each line is prepared first, on any thread and on several at once (the
// threads that parse the lines), then added, on one thread in the lines'
// order. A line of the new side is prepared only once the old side's lines
// were all added: it is looked up among them there. Each returns "" or the
// problem with the line (a path given twice, too many member names).
std::string prepare_old_line(SnapshotCompare& compare, SnapshotLine& line);
std::string prepare_new_line(SnapshotCompare& compare, SnapshotLine& line);
std::string add_old_line(SnapshotCompare& compare, const SnapshotLine& line);
std::string add_new_line(SnapshotCompare& compare, const SnapshotLine& line);

// Pairs moves and writes every difference, a line each, through `write`.
// Returns "" or the problem (the spool could not be read back).
std::string write_differences(SnapshotCompare& compare,
                              const std::function<void(std::string_view)>& write);
