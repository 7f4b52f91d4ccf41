#include "walk/exclude_patterns.h"

#include <fnmatch.h>

#include <algorithm>

ExcludePatterns make_exclude_patterns(const std::vector<std::string>& patterns) {
  ExcludePatterns split;
  for (const std::string& pattern : patterns) {
    auto slashes = static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '/'));
    if (slashes == 0) {
      split.names.push_back(pattern);
    } else {
      split.paths.push_back({pattern, slashes});
    }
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

}  // namespace

void drop_excluded(const ExcludePatterns& patterns, const DirectoryRecord& record,
                   std::vector<DirectoryEntry>& listed) {
  // Only the path patterns as deep as the entries' paths can match them;
  // for those, the path is made once per directory.
  std::vector<const char*> paths;
  for (const PathPattern& pattern : patterns.paths) {
    if (pattern.depth == record.depth) paths.push_back(pattern.glob.c_str());
  }
  std::string path = paths.empty() ? std::string() : relative_prefix(record);
  std::size_t prefix = path.size();
  std::erase_if(listed, [&](const DirectoryEntry& entry) {
    for (const std::string& name : patterns.names) {
      if (::fnmatch(name.c_str(), entry.name.c_str(), 0) == 0) return true;
    }
    if (paths.empty()) return false;
    path.resize(prefix);
    path += entry.name;
    return std::any_of(paths.begin(), paths.end(), [&](const char* glob) {
      return ::fnmatch(glob, path.c_str(), FNM_PATHNAME) == 0;
    });
  });
}
