#include "walk/tree_cursor.h"

#include <algorithm>

TreeCursor make_cursor(const FileTree& tree) { return TreeCursor{&tree}; }

CursorStep cursor_next(TreeCursor& cursor) {
  const FileTree& tree = *cursor.tree;
  if (!cursor.started) {
    cursor.started = true;
    cursor.node = &tree.root;
    cursor.directory = nullptr;
    cursor.sequence = cursor.next_sequence++;
    cursor.parent = 0;
    cursor.depth = 0;
    cursor.descend = !entries_of(tree, tree.root).empty();
    return CursorStep::node;
  }
  if (cursor.descend) {
    cursor.descend = false;
    cursor.levels.push_back(
        {&tree.directories[cursor.node->listing], cursor.node, cursor.sequence, cursor.parent});
  }
  if (cursor.levels.empty()) return CursorStep::end;
  CursorLevel& level = cursor.levels.back();
  if (level.next < level.directory->entries.size()) {
    cursor.node = &level.directory->entries[level.next++];
    cursor.directory = level.directory;
    cursor.parent = level.sequence;
    cursor.sequence = cursor.next_sequence++;
    cursor.depth = cursor.levels.size();
    cursor.descend = !entries_of(tree, *cursor.node).empty();
    return CursorStep::node;
  }
  cursor.node = level.node;
  cursor.directory = level.directory->parent;
  cursor.sequence = level.sequence;
  cursor.parent = level.parent;
  cursor.depth = cursor.levels.size() - 1;
  cursor.levels.pop_back();
  return CursorStep::leave;
}

void cursor_skip(TreeCursor& cursor) { cursor.descend = false; }

namespace {

void append_name(std::string& path, const std::string& name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace

std::string path_in_tree(const FileTree& tree, const DirectoryRecord* directory,
                         const TreeNode* node) {
  if (directory == nullptr) return tree.path;
  std::vector<const TreeNode*> names{node};
  for (; directory->parent != nullptr; directory = directory->parent) {
    names.push_back(directory->node);
  }
  std::string path = tree.path;
  std::reverse(names.begin(), names.end());
  for (const TreeNode* named : names) append_name(path, named->name);
  return path;
}

std::string path_in_tree(const FileTree& tree, const DirectoryRecord* directory) {
  if (directory == nullptr || directory->parent == nullptr) return tree.path;
  return path_in_tree(tree, directory->parent, directory->node);
}
