#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The thirteen members of a node, in the sorted order fsjson writes them.
enum class Member : std::uint8_t {
  atime,
  children,
  content,
  ctime,
  group,
  inode,
  mode,
  mtime,
  name,
  owner,
  parent,
  size,
  type,
};

inline constexpr int kMemberCount = 13;
inline constexpr std::uint16_t kAllMembers = (1U << kMemberCount) - 1;

inline std::uint16_t member_bit(Member member) {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(member));
}

std::optional<Member> member_from_key(std::string_view key);
std::string_view member_key(Member member);

// A number of the document as the reader gives it, for the range checks of
// members' values.
struct Number {
  bool integer = true;  // false for a fraction, an exponent or a number too large for 64 bits
  bool negative = false;
  std::uint64_t magnitude = 0;
};

Number signed_number(std::int64_t value);
// A whole number from 0 to `max`.
bool in_range(const Number& n, std::uint64_t max);

// The numbers of a node's members, as read.
struct NodeNumbers {
  std::int64_t atime = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::uint64_t inode = 0;
  std::uint64_t parent = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// Stores `n` as the value of `member` when it is in the member's range;
// false, with nothing stored, for a number out of range or a member that
// takes no number.
bool take_number(NodeNumbers& numbers, Member member, const Number& n);

// Where a value stood that its place in a node could not take.
enum class ValuePlace : std::uint8_t {
  outside,   // not inside any node: the document or a child must be a node
  children,  // an element of "children"
  content,   // an element of "content"
  member,    // the value of a member
};

// The refusal of such a value, "expected ..." (for `member` at ValuePlace::member).
std::string unexpected_value_text(ValuePlace place, Member member);

inline constexpr std::string_view kExpectedByte =
    "expected a byte (an integer from 0 to 255) in \"content\"";
