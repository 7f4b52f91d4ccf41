#include "document/document_estimate.h"

#include <algorithm>

#include "walk/tree_cursor.h"

std::uint64_t document_size_estimate(const FileTree& tree, std::string_view unit) {
  std::uint64_t total = 0;
  visit_tree(tree, [&](const TreeCursor& at) {
    // Thirteen keys and their values, then each line's indentation; content
    // bytes take 3.6 on average with their commas, and a line of their own
    // each in the indented layout.
    std::uint64_t members = (2 * at.depth + 1) * unit.size();
    total += 190 + at.node->name.size() + (unit.empty() ? 0 : 16 * (members + 1));
    if (at.node->type == std::filesystem::file_type::regular) {
      auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(at.node->meta.size, 0));
      std::uint64_t per_byte = unit.empty() ? 36 : 46 + 10 * (members + unit.size());
      total += size * per_byte / 10;
    }
    return Visit::go;
  });
  return total;
}
