#include "snapshot_diff/snapshot_compare.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "system/invariant.h"

namespace {

enum Status : char { kUnmatched = 0, kMatched = 1, kMoved = 2 };

// What the spool holds for each difference in the new side's order: a
// changed path's finished line, or the number of a new path's line, which
// may turn out to be half of a move.
constexpr char kFinished = 'T';
constexpr char kNewPath = 'N';

std::vector<std::string> names_of(const SnapshotLine& line) {
  std::vector<std::string> names;
  for (const LineMember& member : line.members) names.emplace_back(member_name(line, member));
  return names;
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A link's target is in its own lines only: it counts as there wherever
// the number of links is.
bool side_has(const std::vector<std::string>& names, std::string_view name) {
  return holds(names, name) || (name == "target" && holds(names, "links"));
}

bool is_compared(SnapshotCompare& compare, std::uint8_t number) {
  if (compare.compared.size() <= number) compare.compared.resize(number + 1u, -1);
  signed char& known = compare.compared[number];
  if (known < 0) {
    const std::string& name = compare.names.names[number];
    known = static_cast<signed char>(member_compared(compare.choice, name) &&
                                     side_has(compare.old_first, name) &&
                                     side_has(compare.new_first, name));
  }
  return known != 0;
}

bool kept(const SnapshotCompare& compare, std::string_view name) {
  return member_compared(compare.choice, name) || identity_member(name);
}

// Packs `line` into its `prepared`.
std::string pack(SnapshotCompare& compare, SnapshotLine& line) {
  line.prepared.clear();
  if (!pack_line(
          line, compare.names, [&](std::string_view name) { return kept(compare, name); },
          line.prepared)) {
    return "more than " + std::to_string(kMaxMemberNames) + " member names in the two inputs";
  }
  return {};
}

// A prepared new line's mark: the number + 1 of the old line of its path
// (0: none), and whether the two packed lines are the same bytes.
constexpr std::uint64_t kSameBytes = 1;

std::uint64_t new_line_mark(std::uint32_t old_number, bool same) {
  return (std::uint64_t{old_number} + 1) << 1 | (same ? kSameBytes : 0);
}

std::string twice(std::string_view path) {
  return "path \"" + std::string(path) + "\" given twice";
}

void put_number(std::string& out, std::uint32_t number) {
  char bytes[4];
  std::memcpy(bytes, &number, 4);
  out.append(bytes, 4);
}

// The notes for members one side lacks, once both first lines are known.
void note_missing(SnapshotCompare& compare) {
  auto note = [&](const std::vector<std::string>& has, const std::vector<std::string>& lacks,
                  const std::string& label) {
    for (const std::string& name : has) {
      if (!member_compared(compare.choice, name) || side_has(lacks, name)) continue;
      std::string line = "fsjson-lines: note: ";
      line += label;
      line += " has no \"";
      line += name;
      line += "\": not compared\n";
      compare.notes.push_back(std::move(line));
    }
  };
  note(compare.old_first, compare.new_first, compare.new_label);
  note(compare.new_first, compare.old_first, compare.old_label);
}

// Where each member of `line` is, by name number; -1 for none.
void set_places(std::vector<short>& at, const PackedLine& line) {
  if (at.empty()) at.assign(kMaxMemberNames + 1, -1);
  for (std::size_t i = 0; i < line.members.size(); ++i) {
    at[line.members[i].name] = static_cast<short>(i);
  }
}

void clear_places(std::vector<short>& at, const PackedLine& line) {
  for (const PackedMember& member : line.members) at[member.name] = -1;
}

// The compared members whose values (or presence) differ, sorted by name.
void differing_members(SnapshotCompare& compare, const PackedLine& old_line,
                       const PackedLine& new_line, std::vector<std::uint8_t>& out) {
  out.clear();
  std::vector<short>& old_places = compare.old_places;
  std::vector<short>& new_places = compare.new_places;
  set_places(old_places, old_line);
  set_places(new_places, new_line);
  for (const PackedMember& member : old_line.members) {
    if (!is_compared(compare, member.name)) continue;
    short there = new_places[member.name];
    if (there < 0 || new_line.members[static_cast<std::size_t>(there)].value != member.value) {
      out.push_back(member.name);
    }
  }
  for (const PackedMember& member : new_line.members) {
    if (old_places[member.name] < 0 && is_compared(compare, member.name)) {
      out.push_back(member.name);
    }
  }
  clear_places(old_places, old_line);
  clear_places(new_places, new_line);
  std::sort(out.begin(), out.end(), [&](std::uint8_t a, std::uint8_t b) {
    return compare.names.names[a] < compare.names.names[b];
  });
}

// Member names are held as JSON text already.
void append_name(std::string& out, const SnapshotCompare& compare, std::uint8_t number) {
  out += '"';
  out += compare.names.names[number];
  out += '"';
}

// `"KEY":{...}` of the members `numbers` of `line` (those it has).
void append_members(std::string& out, const SnapshotCompare& compare, std::string_view key,
                    const PackedLine& line, const std::vector<std::uint8_t>& numbers) {
  out += ",\"";
  out += key;
  out += "\":{";
  bool first = true;
  for (std::uint8_t number : numbers) {
    for (const PackedMember& member : line.members) {
      if (member.name != number) continue;
      if (!first) out += ',';
      first = false;
      append_name(out, compare, number);
      out += ':';
      append_packed_value(out, member.value);
    }
  }
  out += '}';
}

void begin_change(std::string& out, std::string_view path, std::string_view change) {
  out.clear();
  out += "{\"path\":\"";
  out += path;
  out += "\",\"change\":\"";
  out += change;
  out += '"';
}

// A changed or moved path's line, or nothing when no compared member differs
// (a path that did not change).
bool format_pair(SnapshotCompare& compare, const PackedLine& old_line, const PackedLine& new_line,
                 bool moved, std::string& out) {
  std::vector<std::uint8_t>& numbers = compare.numbers;
  differing_members(compare, old_line, new_line, numbers);
  if (numbers.empty() && !moved) return false;
  begin_change(out, new_line.path, moved ? "moved" : "changed");
  if (moved) {
    out += ",\"from\":\"";
    out += old_line.path;
    out += '"';
  }
  out += ",\"members\":[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out += ',';
    append_name(out, compare, numbers[i]);
  }
  out += ']';
  append_members(out, compare, "old", old_line, numbers);
  append_members(out, compare, "new", new_line, numbers);
  out += "}\n";
  return true;
}

// A new or gone path's line: its compared members, in its line's order.
void format_single(SnapshotCompare& compare, const PackedLine& line, bool gone, std::string& out) {
  begin_change(out, line.path, gone ? "gone" : "new");
  std::vector<std::uint8_t>& numbers = compare.numbers;
  numbers.clear();
  for (const PackedMember& member : line.members) {
    if (is_compared(compare, member.name)) numbers.push_back(member.name);
  }
  append_members(out, compare, gone ? "old" : "new", line, numbers);
  out += "}\n";
}

// The identity of a line's object, "device" and "file_inode" packed side by
// side; empty when the line lacks one.
std::string identity_of(const SnapshotCompare& compare, const PackedLine& line) {
  std::string_view device;
  std::string_view inode;
  for (const PackedMember& member : line.members) {
    const std::string& name = compare.names.names[member.name];
    if (name == "device") device = member.value;
    if (name == "file_inode") inode = member.value;
  }
  if (device.empty() || inode.empty()) return {};
  std::string key(device);
  key += inode;
  return key;
}

// The moves: for each new path, in the new side's order, the first gone
// path of the same object in the old side's order. By new line number.
std::unordered_map<std::uint32_t, std::uint32_t> pair_moves(SnapshotCompare& compare) {
  std::unordered_map<std::uint32_t, std::uint32_t> moves;
  auto both = [](const std::vector<std::string>& names) {
    return holds(names, "device") && holds(names, "file_inode");
  };
  if (!both(compare.old_first) || !both(compare.new_first)) return moves;
  if (packed_lines(compare.new_only) == 0) return moves;
  // The gone lines by the hash of their identity, in the old side's order
  // among equal hashes.
  std::vector<std::pair<std::size_t, std::uint32_t>> gone;
  PackedLine line;
  for (std::uint32_t i = 0; i < packed_lines(compare.old_lines); ++i) {
    if (*packed_status(compare.old_lines, i) != kUnmatched) continue;
    unpack_line(packed_bytes(compare.old_lines, i), line);
    std::string key = identity_of(compare, line);
    if (!key.empty()) gone.emplace_back(std::hash<std::string>{}(key), i);
  }
  std::sort(gone.begin(), gone.end());
  for (std::uint32_t j = 0; j < packed_lines(compare.new_only) && !gone.empty(); ++j) {
    unpack_line(packed_bytes(compare.new_only, j), line);
    std::string key = identity_of(compare, line);
    if (key.empty()) continue;
    std::size_t hash = std::hash<std::string>{}(key);
    auto it = std::lower_bound(gone.begin(), gone.end(), std::make_pair(hash, std::uint32_t{0}));
    for (; it != gone.end() && it->first == hash; ++it) {
      char* status = packed_status(compare.old_lines, it->second);
      if (*status != kUnmatched) continue;
      PackedLine old_line;
      unpack_line(packed_bytes(compare.old_lines, it->second), old_line);
      if (identity_of(compare, old_line) != key) continue;
      *status = kMoved;
      moves.emplace(j, it->second);
      break;
    }
  }
  return moves;
}

}  // namespace

SnapshotCompare make_snapshot_compare(MemberChoice choice, std::string old_label,
                                      std::string new_label, std::string spool_directory) {
  return SnapshotCompare{.choice = std::move(choice),
                         .old_label = std::move(old_label),
                         .new_label = std::move(new_label),
                         .out = make_spool(std::move(spool_directory))};
}

std::string prepare_old_line(SnapshotCompare& compare, SnapshotLine& line) {
  // Its hash too: the thread that adds the lines in order adds them to one
  // index, which is what bounds the speed of the reading.
  line.prepared_mark = path_hash(line.path);
  return pack(compare, line);
}

std::string prepare_new_line(SnapshotCompare& compare, SnapshotLine& line) {
  if (std::string problem = pack(compare, line); !problem.empty()) return problem;
  line.prepared_mark = 0;
  std::optional<std::uint32_t> old = find_packed_path(compare.old_lines, line.path);
  if (!old) return {};
  // The same bytes are the same members and values: nothing to look into.
  bool same = packed_size(compare.old_lines, *old) == line.prepared.size() &&
              std::memcmp(packed_bytes(compare.old_lines, *old), line.prepared.data(),
                          line.prepared.size()) == 0;
  line.prepared_mark = new_line_mark(*old, same);
  return {};
}

std::string add_old_line(SnapshotCompare& compare, const SnapshotLine& line) {
  FSJSON_ASSERT(!compare.new_started);
  if (!compare.old_started) {
    compare.old_started = true;
    compare.old_first = names_of(line);
  }
  if (add_packed_line(compare.old_lines, line.prepared, line.path, line.prepared_mark).duplicate) {
    return twice(line.path);
  }
  return {};
}

std::string add_new_line(SnapshotCompare& compare, const SnapshotLine& line) {
  if (!compare.new_started) {
    compare.new_started = true;
    compare.new_first = names_of(line);
    note_missing(compare);
  }
  if (line.prepared_mark == 0) {
    AddedLine added = add_packed_line(compare.new_only, line.prepared, line.path);
    if (added.duplicate) return twice(line.path);
    std::string record(1, kNewPath);
    put_number(record, added.number);
    spool_append(compare.out, record);
    ++compare.differences;
    return {};
  }
  auto old = static_cast<std::uint32_t>((line.prepared_mark >> 1) - 1);
  FSJSON_ASSERT(find_packed_path(compare.old_lines, line.path) == old);
  char* status = packed_status(compare.old_lines, old);
  if (*status != kUnmatched) return twice(line.path);
  *status = kMatched;
  if ((line.prepared_mark & kSameBytes) != 0) return {};
  unpack_line(packed_bytes(compare.old_lines, old), compare.old_line);
  unpack_line(line.prepared.data(), compare.new_line);
  if (format_pair(compare, compare.old_line, compare.new_line, false, compare.text)) {
    std::string record(1, kFinished);
    put_number(record, static_cast<std::uint32_t>(compare.text.size()));
    spool_append(compare.out, record);
    spool_append(compare.out, compare.text);
    ++compare.differences;
  }
  return {};
}

std::string write_differences(SnapshotCompare& compare,
                              const std::function<void(std::string_view)>& write) {
  std::unordered_map<std::uint32_t, std::uint32_t> moves = pair_moves(compare);
  spool_seal(compare.out);
  if (compare.out.error != 0) return spool_problem(compare.out);
  std::string text;
  PackedLine old_line;
  PackedLine new_line;
  for (std::uint64_t at = 0; at < compare.out.size;) {
    char header[5];
    if (!spool_read(compare.out, header, sizeof header)) return spool_problem(compare.out);
    std::uint32_t number = 0;
    std::memcpy(&number, header + 1, 4);
    at += sizeof header;
    if (header[0] == kFinished) {
      text.resize(number);
      if (!spool_read(compare.out, text.data(), number)) return spool_problem(compare.out);
      at += number;
      write(text);
      continue;
    }
    FSJSON_ASSERT(header[0] == kNewPath);
    unpack_line(packed_bytes(compare.new_only, number), new_line);
    if (auto move = moves.find(number); move != moves.end()) {
      unpack_line(packed_bytes(compare.old_lines, move->second), old_line);
      format_pair(compare, old_line, new_line, true, text);
    } else {
      format_single(compare, new_line, false, text);
    }
    write(text);
  }
  for (std::uint32_t i = 0; i < packed_lines(compare.old_lines); ++i) {
    if (*packed_status(compare.old_lines, i) != kUnmatched) continue;
    unpack_line(packed_bytes(compare.old_lines, i), old_line);
    format_single(compare, old_line, true, text);
    write(text);
    ++compare.differences;
  }
  return {};
}
