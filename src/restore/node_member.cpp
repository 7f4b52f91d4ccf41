/*
 * Maps a node's keys to and from their enumerators, puts signed numbers into sign and magnitude
 * for range checks, and words the refusal of a value from its place and the member it was read
 * for.
 */
#include "restore/node_member.h"

#include <array>

namespace {

// Each key's index must equal its enumerator's value, since both lookups cast between the two:
// "mode" is at 6, as is Member::mode.
constexpr std::array<std::string_view, kMemberCount> kKeys = {
    "atime", "children", "content", "ctime",  "group", "inode", "mode",
    "mtime", "name",     "owner",   "parent", "size",  "type",
};

}  // namespace

std::optional<Member> member_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Member>(i);
  }
  return std::nullopt;
}

std::string_view member_key(Member member) { return kKeys[static_cast<std::size_t>(member)]; }

Number signed_number(std::int64_t value) {
  // Negating after the conversion to unsigned avoids signed overflow: the lowest 64-bit value
  // gives the magnitude 9223372036854775808.
  return {true, value < 0,
          value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value)};
}

bool in_range(const Number& n, std::uint64_t max) {
  // A negative zero passes as zero; any other negative number fails.
  return n.integer && (!n.negative || n.magnitude == 0) && n.magnitude <= max;
}

namespace {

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

// `member` matters only at ValuePlace::member; for the other places its value is ignored.
std::string unexpected_value_text(ValuePlace place, Member member) {
  switch (place) {
    case ValuePlace::outside:
      return "expected a node (an object)";
    case ValuePlace::children:
      return "expected a node (an object) in \"children\"";
    case ValuePlace::content:
      return std::string(kExpectedByte);
    case ValuePlace::member:
      break;
  }
  return "expected " + std::string(expectation(member)) + " for \"" +
         std::string(member_key(member)) + "\"";
}
