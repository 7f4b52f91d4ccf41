#include "restore/node_member.h"

#include <array>

namespace {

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
