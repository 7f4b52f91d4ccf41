#include "walk/exclude_patterns.h"

#include <fnmatch.h>

#include <algorithm>

ExcludePatterns make_exclude_patterns(const std::vector<std::string>& patterns) {
  ExcludePatterns split;
  for (const std::string& pattern : patterns) {
    (pattern.find('/') == std::string::npos ? split.names : split.paths).push_back(pattern);
  }
  return split;
}

bool excludes_nothing(const ExcludePatterns& patterns) {
  return patterns.names.empty() && patterns.paths.empty();
}

namespace {

// The path of `record` relative to the root, with a "/" after it unless it
// is the root: what an entry's name is appended to.
std::string relative_prefix(const DirectoryRecord& record) {
  std::vector<const std::string*> names;
  for (const DirectoryRecord* at = &record; at->parent != nullptr; at = at->parent) {
    names.push_back(&at->node->name);
  }
  std::reverse(names.begin(), names.end());
  std::string prefix;
  for (const std::string* name : names) prefix.append(*name).append("/");
  return prefix;
}

bool any_matches(const std::vector<std::string>& patterns, const char* text, int flags) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), text, flags) == 0;
  });
}

}  // namespace

void drop_excluded(const ExcludePatterns& patterns, const DirectoryRecord& record,
                   std::vector<DirectoryEntry>& listed) {
  // A path is made only when some pattern needs one, once per directory.
  std::string path = patterns.paths.empty() ? std::string() : relative_prefix(record);
  std::size_t prefix = path.size();
  std::erase_if(listed, [&](const DirectoryEntry& entry) {
    if (any_matches(patterns.names, entry.name.c_str(), 0)) return true;
    if (patterns.paths.empty()) return false;
    path.resize(prefix);
    path += entry.name;
    return any_matches(patterns.paths, path.c_str(), FNM_PATHNAME);
  });
}
