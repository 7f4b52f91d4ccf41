/*
 * Maps a node's keys to `Member` values and back, range-checks the numbers given for members, and
 * words the refusal of a value that does not fit. The one key table serves lookup, its confirming
 * compare and the refusal text, so the three agree on spelling. Numbers travel as sign and
 * magnitude, which lets one `Number` cover both the signed and the unsigned 64-bit ranges. Nothing
 * here keeps state between calls; results go to the caller or into its `NodeNumbers`.
 */
#include "reading/node_member.h"

#include <array>
#include <limits>

namespace {

// Indexed by the value of `Member`, so the order here must stay that of the enum.
constexpr std::array<std::string_view, kMemberCount> kKeys = {
    "atime", "children", "content", "ctime",  "group", "inode", "mode",
    "mtime", "name",     "owner",   "parent", "size",  "type",
};

}  // namespace

// By the first letter, then one compare: a document has thirteen keys a node.
std::optional<Member> member_from_key(std::string_view key) {
  // `front()` on an empty view is undefined, so this test has to come first.
  if (key.empty()) return std::nullopt;
  std::optional<Member> candidate;
  switch (key.front()) {
    case 'a':
      candidate = Member::atime;
      break;
    case 'c':
      // Only a guess: "c" or "cat" also lands on `content` and is refused by the compare below.
      candidate = key.size() > 1 && key[1] == 't'   ? Member::ctime
                  : key.size() > 1 && key[1] == 'h' ? Member::children
                                                    : Member::content;
      break;
    case 'g':
      candidate = Member::group;
      break;
    case 'i':
      candidate = Member::inode;
      break;
    case 'm':
      candidate = key.size() > 1 && key[1] == 'o' ? Member::mode : Member::mtime;
      break;
    case 'n':
      candidate = Member::name;
      break;
    case 'o':
      candidate = Member::owner;
      break;
    case 'p':
      candidate = Member::parent;
      break;
    case 's':
      candidate = Member::size;
      break;
    case 't':
      candidate = Member::type;
      break;
    default:
      return std::nullopt;
  }
  // The switch saw at most two letters; this compare turns away the rest, such as "mood", which
  // picked `mode`.
  if (member_key(*candidate) != key) return std::nullopt;
  return candidate;
}

std::string_view member_key(Member member) { return kKeys[static_cast<std::size_t>(member)]; }

Number signed_number(std::int64_t value) {
  // Negated as unsigned because the lowest int64 has no positive counterpart: it gives magnitude
  // 9223372036854775808 without signed overflow.
  return {true, value < 0,
          value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value)};
}

// Minus zero counts as zero and passes.
bool in_range(const Number& n, std::uint64_t max) {
  return n.integer && (!n.negative || n.magnitude == 0) && n.magnitude <= max;
}

namespace {

constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

bool take_number(NodeNumbers& numbers, Member member, const Number& n) {
  switch (member) {
    case Member::atime:
    case Member::ctime:
    case Member::mtime: {
      // The negative side reaches one further: magnitude 9223372036854775808 is taken with a minus
      // sign and refused without.
      if (!n.integer || n.magnitude > kInt64Max + (n.negative ? 1 : 0)) return false;
      // The unsigned subtraction wraps, so magnitude 5 with a minus sign becomes 2^64 - 5, which
      // converts to -5.
      auto value = static_cast<std::int64_t>(n.negative ? 0 - n.magnitude : n.magnitude);
      (member == Member::atime   ? numbers.atime
       : member == Member::ctime ? numbers.ctime
                                 : numbers.mtime) = value;
      return true;
    }
    case Member::group:
    case Member::owner:
      if (!in_range(n, std::numeric_limits<std::uint32_t>::max())) return false;
      (member == Member::owner ? numbers.owner : numbers.group) =
          static_cast<std::uint32_t>(n.magnitude);
      return true;
    case Member::inode:
    case Member::parent:
    case Member::size:
      if (!in_range(n, kInt64Max)) return false;
      (member == Member::inode    ? numbers.inode
       : member == Member::parent ? numbers.parent
                                  : numbers.size) = n.magnitude;
      return true;
    case Member::mode:
      // Octal: the limit is 511, as the refusal text says.
      if (!in_range(n, 0777)) return false;
      numbers.mode = static_cast<std::uint32_t>(n.magnitude);
      return true;
    default:
      return false;
  }
}

namespace {

// These ranges repeat the limits in `take_number`; change both together.
std::string_view expectation(Member member) {
  switch (member) {
    case Member::atime:
    case Member::ctime:
    case Member::mtime:
      return "a 64-bit integer";
    case Member::group:
    case Member::owner:
      return "an integer from 0 to 4294967295";
    case Member::inode:
    case Member::parent:
    case Member::size:
      return "an integer from 0 to 9223372036854775807";
    case Member::mode:
      return "an integer from 0 to 511";
    case Member::name:
    case Member::type:
      return "a string";
    case Member::children:
      return "an array of nodes";
    case Member::content:
      return "an array of bytes or null";
  }
  return "";
}

}  // namespace

std::string unexpected_value_text(ValuePlace place, Member member) {
  switch (place) {
    case ValuePlace::outside:
      return "expected a node (an object)";
    case ValuePlace::children:
      return "expected a node (an object) in \"children\"";
    case ValuePlace::content:
      // `member` plays no part here or in the two cases above.
      return std::string(kExpectedByte);
    case ValuePlace::member:
      break;
  }
  return "expected " + std::string(expectation(member)) + " for \"" +
         std::string(member_key(member)) + "\"";
}
