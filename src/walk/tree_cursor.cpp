/*
 * Steps through a scanned tree one call at a time and rebuilds paths from the parent links of
 * directory records. Each step first looks up the record of the node it is about to reach, then
 * moves the cursor, and leaves entering that directory to the next call. Climbing back uses the
 * record's own parent and position, so only the numbers need a stack.
 */
#include "walk/tree_cursor.h"

#include <algorithm>

#include "walk/scan.h"

TreeCursor make_cursor(const FileTree& tree, ScanWindow* window, bool wait, bool numbered) {
  return TreeCursor{&tree, window, wait, numbered};
}

namespace {

// The record of a descended directory `node`, or null for any other node;
// in a window, null too when the scan has not examined it and the cursor
// does not wait (`ready` is then false).
const DirectoryRecord* record_of(const TreeCursor& cursor, const TreeNode& node, bool& ready) {
  ready = true;
  if (node.listing == TreeNode::kNoListing) return nullptr;
  if (cursor.window == nullptr) return &cursor.tree->directories[node.listing];
  const DirectoryRecord* record = window_directory(*cursor.window, node, cursor.wait);
  ready = record != nullptr;
  return record;
}

}  // namespace

CursorStep cursor_next(TreeCursor& cursor) {
  const FileTree& tree = *cursor.tree;
  bool ready = true;
  if (!cursor.started) {
    const DirectoryRecord* below = record_of(cursor, tree.root, ready);
    // Nothing in the cursor has changed yet, so a later call retries this same node.
    if (!ready) return CursorStep::pending;
    cursor.started = true;
    cursor.node = &tree.root;
    cursor.directory = nullptr;
    cursor.sequence = cursor.next_sequence++;
    cursor.parent = 0;
    cursor.depth = 0;
    cursor.below = below;
    // An empty directory is never entered, so it gets no `leave` step.
    cursor.descend = below != nullptr && !below->entries.empty();
    return CursorStep::node;
  }
  // Entering waits until this call so that cursor_skip can cancel it in between.
  if (cursor.descend) {
    cursor.descend = false;
    if (cursor.numbered) cursor.levels.push_back(cursor.sequence);
    ++cursor.entered;
    cursor.inner = cursor.below;
    cursor.next = 0;
  }
  // Also guards `inner`, which is null once the root has been left or skipped.
  if (cursor.entered == 0) return CursorStep::end;
  const DirectoryRecord* inner = cursor.inner;
  if (cursor.next < inner->entries.size()) {
    const TreeNode& node = inner->entries[cursor.next];
    const DirectoryRecord* below = record_of(cursor, node, ready);
    if (!ready) return CursorStep::pending;
    ++cursor.next;
    cursor.node = &node;
    cursor.directory = inner;
    cursor.parent = cursor.numbered ? cursor.levels.back() : 0;
    cursor.sequence = cursor.next_sequence++;
    cursor.depth = cursor.entered;
    cursor.below = below;
    cursor.descend = below != nullptr && !below->entries.empty();
    return CursorStep::node;
  }
  // With root 0 holding directory 1, `levels` is {0, 1} on leaving the latter: `entered` drops
  // from 2 to 1, the sequence is 1 and the parent is levels[0], 0.
  std::size_t depth = --cursor.entered;
  cursor.node = inner->parent == nullptr ? &tree.root : inner->node;
  cursor.directory = inner->parent;
  cursor.sequence = 0;
  cursor.parent = 0;
  if (cursor.numbered) {
    cursor.sequence = cursor.levels.back();
    cursor.parent = depth == 0 ? 0 : cursor.levels[depth - 1];
    cursor.levels.pop_back();
  }
  cursor.depth = depth;
  cursor.left = inner;
  cursor.inner = inner->parent;
  // Resumes in the parent just after the entry that was left.
  cursor.next = inner->position + 1;
  return CursorStep::leave;
}

void cursor_skip(TreeCursor& cursor) { cursor.descend = false; }

namespace {

void append_name(std::string& path, const std::string& name) {
  // A tree path of "/" gives "/usr", not "//usr".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace

std::string path_in_tree(const FileTree& tree, const DirectoryRecord* directory,
                         const TreeNode* node) {
  if (directory == nullptr) return tree.path;
  std::vector<const TreeNode*> names{node};
  // Stops at the root's record, whose name tree.path already covers: for c in a/b under "/srv",
  // the names gathered are c, b, a, then reversed into "/srv/a/b/c".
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
