#pragma once

#include <cstdint>
#include <optional>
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
