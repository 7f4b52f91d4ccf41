#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "walk/directory_listing.h"
#include "walk/tree_node.h"

// Shell globs that leave entries out of a scan, as fnmatch(3) matches them.
// One without "/" matches an entry's name; one with "/" the entry's path
// relative to the root ("a/b", no "./" before it), where "*", "?" and "[...]"
// match no "/". The root itself is never matched.
struct PathPattern {
  std::string glob;
  // Its "/"s, each of which only a "/" matches: it can match only the
  // entries of directories that deep.
  std::size_t depth = 0;
};

struct ExcludePatterns {
  std::vector<std::string> names;
  std::vector<PathPattern> paths;
};

ExcludePatterns make_exclude_patterns(const std::vector<std::string>& patterns);

bool excludes_nothing(const ExcludePatterns& patterns);

// Takes out of `listed`, the entries of the directory `record` just listed,
// those the patterns match, keeping the others in their order.
void drop_excluded(const ExcludePatterns& patterns, const DirectoryRecord& record,
                   std::vector<DirectoryEntry>& listed);
