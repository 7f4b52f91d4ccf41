#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "content/file_content.h"
#include "document/node_members.h"
#include "document/read_ahead.h"
#include "json/json_writer.h"
#include "json/text_sink.h"
#include "progress/progress_line.h"
#include "walk/descriptor_cache.h"
#include "walk/tree_cursor.h"
#include "walk/tree_node.h"

// The document layer: the node mapping (document/node_members.h), the
// read-ahead that reads and renders files ahead of the writer, a job of the
// pool (document/read_ahead.h, with what every job that reads ahead shares
// in document/read_ahead_reader.h), the document's size before it is written
// (document/document_estimate.h), a large file's content read and written a
// stretch at a time (document/streamed_content.cpp) and, here, the writer's
// loop over the tree's cursor, which takes each regular file's content or
// rendered text in document order.

// How a document is written: its layout, the threads that read ahead of the
// writer and the bytes they may hold, where directories are reached, and
// where a warning goes.
struct DocumentOptions {
  std::string_view unit;  // the indentation unit: empty for the compact layout
  std::size_t threads = 1;
  std::size_t read_ahead_budget = kReadAheadBudget;
  // A regular file larger than this is not held whole: it is read and
  // written a stretch of this many bytes at a time.
  std::size_t whole_file = kReadAheadBudget / 4;
  // The run's cache, or null for one of the document's own.
  DescriptorCache* cache = nullptr;
  // Warnings (a file that kept changing while it was read) go here, in
  // document order after what is written before them; -1 drops them.
  int warning_fd = -1;
  std::size_t* peak_read_ahead = nullptr;  // if set, the most bytes the read-ahead held
  // Shows how much of the document is written, when standard error is a
  // terminal; null for none.
  ProgressLine* progress = nullptr;
};

// The state of the walk that reads content while the document is written.
// With one thread, the writer reads each file itself when it reaches it;
// with more, it takes them from the read-ahead, and reads itself only the
// files too large to render ahead, into its one buffer.
struct DocumentWalk {
  const FileTree& tree;
  const DocumentOptions& options;
  DescriptorCache& cache;
  TextSink* sink = nullptr;  // flushed before a warning
  ContentBuffer buffer{};
  DescriptorDirectory descriptors{};
  // The large file the cursor stands on, open until its content is
  // streamed, with its status and its end at the open.
  UniqueFd stream{};
  struct stat stream_status {};
  std::int64_t stream_end = 0;
  // The elements of zero bytes with `zeros_separator` before each, ready
  // to be written for a hole.
  std::string zeros{};
  std::string zeros_separator{};
  ReadAheadPool ahead{};
  // For each slot claimed from the read-ahead and not yet given back, the
  // sink's pieces_added once its node was written: the slot goes back when
  // the sink has drained that many.
  std::deque<std::uint64_t> unreleased{};
  DocumentWalk(const FileTree& walked, const DocumentOptions& chosen, DescriptorCache& directories,
               TextSink* output = nullptr)
      : tree(walked), options(chosen), cache(directories), sink(output) {}
  DocumentWalk(const DocumentWalk&) = delete;
  DocumentWalk& operator=(const DocumentWalk&) = delete;
  // Drains what the sink holds of the read-ahead's text before the text goes.
  ~DocumentWalk();
};

// Starts the read-ahead with more than one thread.
void start_walk(DocumentWalk& walk);
void stop_walk(DocumentWalk& walk);
NodeFacts node_facts(DocumentWalk& walk, const TreeCursor& at);
// Called once a node's document is written.
void finish_node(DocumentWalk& walk, const NodeFacts& facts);

// Writes a large file's content array with every thread rendering it, where
// the read-ahead has room for that; false when it is left to the caller.
bool write_content_in_runs(JsonWriter& out, DocumentWalk& walk,
                           std::span<const std::uint8_t> bytes);

// Writes the elements of `bytes`, each with the layout's separator, with
// every thread rendering them where the read-ahead has room for that.
void write_elements(JsonWriter& out, DocumentWalk& walk, std::span<const std::uint8_t> bytes,
                    const ByteArrayLayout& layout);

// Reads the streamed file the cursor stands on a stretch at a time and
// writes its content array as it goes, holes from ready text without
// reading them; then sets the members after it from the file's status, its
// size to the bytes written if the file changed meanwhile, and warns then.
void write_streamed_content(JsonWriter& out, DocumentWalk& walk, NodeFacts& facts,
                            const TreeCursor& at);

// The path of the node the cursor stands on, and a warning about it on the
// walk's warning descriptor, after what is written before it.
std::string node_path(const DocumentWalk& walk, const TreeCursor& at);
void warn(DocumentWalk& walk, const TreeCursor& at, std::string_view what);

template <typename Out>
void write_content(Out& out, DocumentWalk& walk, NodeFacts& facts, const TreeCursor& at,
                   std::span<const std::uint8_t> bytes) {
  if constexpr (std::is_same_v<Out, JsonWriter>) {
    if (facts.streamed) {
      write_streamed_content(out, walk, facts, at);
      return;
    }
    if (walk.ahead && write_content_in_runs(out, walk, bytes)) return;
  }
  write_bytes(out, bytes);
}

// The node document: thirteen members per node, in sorted key order,
// children nested under "children", numbered in depth-first pre-order as
// the tree's cursor numbers them. Written once against the event functions,
// so the same mapping drives the text writer (streaming) and the tests'
// value builder.
template <typename Out>
void write_node_document(Out& out, DocumentWalk& walk) {
  TreeCursor cursor = make_cursor(walk.tree);
  std::vector<NodeFacts> open;  // the entered directories', for their tails
  start_walk(walk);
  for (CursorStep step = cursor_next(cursor); step != CursorStep::end; step = cursor_next(cursor)) {
    if (step == CursorStep::leave) {
      write_node_tail(out, open.back(), cursor.node->name, cursor.sequence, cursor.parent);
      open.pop_back();
      continue;
    }
    NodeFacts facts = node_facts(walk, cursor);
    if constexpr (requires { write_raw(out, facts.rendered); }) {
      // Rendered ahead, with the same number and parent: only the text
      // writer is given these.
      if (!facts.rendered.empty()) {
        write_raw(out, facts.rendered);
        finish_node(walk, facts);
        continue;
      }
    }
    write_node_head(out, facts);
    if (cursor.descend) {
      open.push_back(facts);
      continue;
    }
    write_node_tail(out, facts, cursor.node->name, cursor.sequence, cursor.parent,
                    [&](Out& to, std::span<const std::uint8_t> bytes) {
                      write_content(to, walk, facts, cursor, bytes);
                    });
    finish_node(walk, facts);
  }
  stop_walk(walk);
}

// Streams the node document's text into the sink; the same text as
// serialize(to_json(tree), unit, ""), whatever the number of threads and
// the bytes they may hold reading ahead.
void write_document(TextSink& sink, const FileTree& tree, const DocumentOptions& options);
void write_document(TextSink& sink, const FileTree& tree, std::string_view indent_unit,
                    std::size_t threads = 1, std::size_t read_ahead_budget = kReadAheadBudget);
