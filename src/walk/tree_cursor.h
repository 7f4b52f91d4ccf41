#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "walk/tree_node.h"

// The one traversal of a scanned tree: every node in document order
// (depth-first pre-order, entries in listing order), numbered as the
// document numbers them, and each entered directory once more when its
// entries are done. A loop over an explicit stack, so depth costs no call
// stack. The writer, the read-ahead and the scan's own look-ups all go
// through it. Over a tree still being scanned (walk/scan.h,
// start_window_scan) it goes only through directories the scan has
// examined, waiting for each or, when told not to, saying so.

struct ScanWindow;

enum class CursorStep : unsigned char {
  node,   // a node is reached; entered next when `descend` says so
  leave,  // an entered directory's entries are done
  end,
  pending,  // the next node's directory is not examined yet: asked again later
};

struct TreeCursor {
  const FileTree* tree;
  // The scan the tree is still being read from, or null for a tree scanned
  // whole; whether the cursor waits for it rather than giving `pending`.
  ScanWindow* window = nullptr;
  bool wait = true;
  // Whether the nodes' numbers are kept (`sequence` and `parent`): a reader
  // that needs none keeps nothing a level.
  bool numbered = true;
  // The numbers of the directories entered, outermost first; the innermost
  // one and its next entry. The others are the records' parents, and each
  // goes on after its entry the inner one is (a word a level, down a chain).
  std::vector<std::uint64_t> levels{};
  std::size_t entered = 0;
  const DirectoryRecord* inner = nullptr;
  std::size_t next = 0;
  std::uint64_t next_sequence = 0;
  bool started = false;
  // Where the cursor stands: the node of the last step, the directory whose
  // entries hold it (null for the root), its number, its parent's, and its
  // depth below the root.
  const TreeNode* node = nullptr;
  const DirectoryRecord* directory = nullptr;
  std::uint64_t sequence = 0;
  std::uint64_t parent = 0;
  std::size_t depth = 0;
  // The node of the last `node` step is a directory with entries, entered by
  // the next step unless skipped.
  bool descend = false;
  const DirectoryRecord* below = nullptr;  // its record, for a descended directory
  // The directory a `leave` step left.
  const DirectoryRecord* left = nullptr;
};

TreeCursor make_cursor(const FileTree& tree, ScanWindow* window = nullptr, bool wait = true,
                       bool numbered = true);
CursorStep cursor_next(TreeCursor& cursor);
// Passes over the entries of the directory just reached; its `leave` step
// is not given, and the numbers after it are no longer the document's.
void cursor_skip(TreeCursor& cursor);

// What a visitor of the whole tree asks after each node.
enum class Visit : unsigned char { go, skip, stop };

// Calls `visit(cursor)` for every node in document order.
template <typename Visitor>
void visit_tree(const FileTree& tree, Visitor&& visit) {
  TreeCursor cursor = make_cursor(tree);
  for (CursorStep step = cursor_next(cursor); step != CursorStep::end; step = cursor_next(cursor)) {
    if (step != CursorStep::node) continue;
    Visit next = visit(static_cast<const TreeCursor&>(cursor));
    if (next == Visit::stop) return;
    if (next == Visit::skip) cursor_skip(cursor);
  }
}

// Moves a cursor that works ahead of the writer to the next regular file
// that `wanted(cursor)` accepts. False at the end, which sets `done` so that
// the cursor is not moved again, or, with `later` set, where the scan has
// not gone yet.
template <typename Wanted>
bool next_regular_file(TreeCursor& cursor, bool& done, bool& later, Wanted&& wanted) {
  if (done) return false;
  for (CursorStep step = cursor_next(cursor); step != CursorStep::end; step = cursor_next(cursor)) {
    if (step == CursorStep::pending) {
      later = true;
      return false;
    }
    if (step == CursorStep::node && cursor.node->type == std::filesystem::file_type::regular &&
        wanted(static_cast<const TreeCursor&>(cursor))) {
      return true;
    }
  }
  done = true;
  return false;
}

// The path of `node`, an entry of `directory` (null: `node` is the root), as
// the tree's path joined with the names on the way down.
std::string path_in_tree(const FileTree& tree, const DirectoryRecord* directory,
                         const TreeNode* node);
// The path of a directory record itself.
std::string path_in_tree(const FileTree& tree, const DirectoryRecord* directory);
