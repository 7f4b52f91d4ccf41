#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_builder.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/text_sink.h"
#include "tree/directory_chain.h"
#include "tree/file_content.h"
#include "tree/node_members.h"
#include "tree/read_ahead.h"
#include "tree/tree_node.h"

// The walk that reads content while the document is written. With one
// thread, it reads each file itself through the same descriptor chain as the
// scan's, opened lazily, into one content buffer; with more, it takes them
// from the read-ahead.
struct DocumentWalk {
  const FileTree& tree;
  DirectoryChain chain;
  ContentBuffer buffer;
  std::string path;                       // of the node being written, for messages
  std::vector<std::size_t> path_lengths;  // of each directory entered
  std::unique_ptr<ReadAhead> ahead;
  DescriptorDirectory descriptors{};
};

// Sizes the content buffer for the largest file the scan saw, before any of
// the document is written, so that a tree whose largest file cannot be held
// fails before its first byte. Starts the read-ahead with `threads` above 1.
void start_walk(DocumentWalk& walk, std::string_view indent_unit, std::size_t threads,
                std::size_t read_ahead_budget);
NodeFacts node_facts(DocumentWalk& walk, const TreeNode& node);
// Called once a node's document is written.
void finish_node(DocumentWalk& walk, const NodeFacts& facts);
void enter_directory(DocumentWalk& walk, const TreeNode& directory);
void leave_directory(DocumentWalk& walk);
void set_entry_path(DocumentWalk& walk, const TreeNode& entry);

namespace document_detail {

struct OpenDirectory {
  const TreeNode* node;
  NodeFacts facts;
  std::int32_t inode;
  std::int32_t parent;
  std::size_t next = 0;
};

}  // namespace document_detail

// The node document: thirteen members per node, in sorted key order,
// children nested under "children", numbered in depth-first pre-order.
// Written once against the event functions, so the same mapping drives the
// text writer (streaming) and the JsonValue builder (to_json). The walk is a
// loop over an explicit stack, so depth costs no call stack.
template <typename Out>
void write_node_document(Out& out, const FileTree& tree, std::string_view indent_unit = {},
                         std::size_t threads = 1,
                         std::size_t read_ahead_budget = kReadAheadBudget) {
  using document_detail::OpenDirectory;
  DocumentWalk walk{tree, {}, {}, tree.path, {}, {}, DescriptorDirectory()};
  start_walk(walk, indent_unit, threads, read_ahead_budget);
  std::vector<OpenDirectory> open;
  std::int32_t next_inode = 0;
  const TreeNode* node = &tree.root;
  std::int32_t parent = 0;
  for (;;) {
    std::int32_t inode = next_inode++;
    NodeFacts facts = node_facts(walk, *node);
    bool written = false;
    if constexpr (requires { write_raw(out, facts.rendered); }) {
      // Rendered ahead, with the same number and parent: only the text
      // writer is given these.
      if (!facts.rendered.empty()) {
        write_raw(out, facts.rendered);
        finish_node(walk, facts);
        written = true;
      }
    }
    if (written) {
      // Done above.
    } else if (node->listing != TreeNode::kNoListing && !tree.listings[node->listing].empty()) {
      write_node_head(out, facts);
      enter_directory(walk, *node);
      open.push_back({node, facts, inode, parent});
    } else {
      write_node_head(out, facts);
      write_node_tail(out, facts, node->name, inode, parent);
      finish_node(walk, facts);
    }
    for (;;) {
      if (open.empty()) return;
      OpenDirectory& directory = open.back();
      const std::vector<TreeNode>& entries = tree.listings[directory.node->listing];
      if (directory.next < entries.size()) {
        node = &entries[directory.next++];
        parent = directory.inode;
        set_entry_path(walk, *node);
        break;
      }
      leave_directory(walk);
      write_node_tail(out, directory.facts, directory.node->name, directory.inode,
                      directory.parent);
      open.pop_back();
    }
  }
}

// The node document of a tree as a value, content included.
JsonValue to_json(const FileTree& tree);

// Streams the node document's text into the sink; the same text as
// serialize(to_json(tree), indent_unit, ""), whatever the number of threads
// and the bytes they may hold reading ahead.
void write_document(TextSink& sink, const FileTree& tree, std::string_view indent_unit,
                    std::size_t threads = 1, std::size_t read_ahead_budget = kReadAheadBudget);
