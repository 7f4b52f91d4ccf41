/*
 * Splits the option lists into names and answers, name by name, whether a member is compared, by
 * plain linear searches.
 */
#include "snapshot_diff/member_choice.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::array<std::string_view, 10> kNotComparedByDefault = {
    "atime", "ctime",    "ctime_ns", "device", "file_inode",
    "inode", "mtime_ns", "name",     "parent", "run_start"};

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The order of the tests sets the precedence: with "ctime" in both lists the first already answers
// yes, and the default list counts only for names in neither.
bool member_compared(const MemberChoice& choice, std::string_view name) {
  if (listed(choice.compare, name)) return true;
  if (listed(choice.ignore, name)) return false;
  return std::find(kNotComparedByDefault.begin(), kNotComparedByDefault.end(), name) ==
         kNotComparedByDefault.end();
}

bool identity_member(std::string_view name) { return name == "device" || name == "file_inode"; }

// Names before a problem stay in `names`: "a,,b" adds "a", then fails. An empty list or a trailing
// comma fails too.
std::string add_member_list(std::vector<std::string>& names, std::string_view list) {
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (name.empty()) return "an empty member name";
    if (name == "path") return "\"path\" is what lines are matched by, always compared";
    names.emplace_back(name);
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
}
