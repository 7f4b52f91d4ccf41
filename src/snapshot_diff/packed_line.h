#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/snapshot_line.h"

// A line held compactly for the compare: its path, then each member kept as
// a one-byte name number and its value, a number as a variable-length
// integer, a digest as its 32 bytes, the common texts as one byte, any other
// value as its text. Two values are equal when their packed bytes are, as
// their texts are; unpacked, a value gives back its text exactly.

inline constexpr std::size_t kMaxMemberNames = 255;

// The member names met in either input, each with a number. Lines are packed
// on the threads that parse them, several at once: a name is looked up
// without a lock, through slots that each publish a number once its name and
// choice are set, and only a name met the first time takes the lock.
struct MemberNames {
  std::array<std::string, kMaxMemberNames> names{};  // by number, below `count`
  std::array<bool, kMaxMemberNames> kept{};          // by number: whether a packed line holds it
  std::atomic<std::size_t> count{0};
  std::array<std::atomic<std::int16_t>, 512>
      slots{};  // number + 1 of the name hashed there; 0 none
  std::mutex adding;
};

// The number of `name`, given one if it is new, with `kept` as the caller's
// choice; -1 when there are too many names. Safe on several threads at once.
int member_number(MemberNames& names, std::string_view name, bool kept);

// One member of a packed line: its name's number, and its packed value.
struct PackedMember {
  std::uint8_t name = 0;
  std::string_view value;  // tag byte and payload
};

struct PackedLine {
  std::string_view path;
  std::vector<PackedMember> members;  // in the line's order
};

// Appends `line`'s path and kept members to `out`. `kept_name` decides for a
// name met the first time. False when there are too many names. Safe on
// several threads at once, each with its own `out`.
bool pack_line(const SnapshotLine& line, MemberNames& names,
               const std::function<bool(std::string_view)>& kept_name, std::string& out);

// Reads a packed line that starts at `data`; returns the end of it.
const char* unpack_line(const char* data, PackedLine& line);

// The value's text, as the input wrote it (normalised).
void append_packed_value(std::string& out, std::string_view value);
