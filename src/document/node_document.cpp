/*
 * Takes each regular file's content or ready text in document order while the tree is being
 * written, with all reads, warnings and slot returns hung on one walk. For each node, node_facts
 * either reads the file itself or claims it from the read-ahead, and finish_node then queues the
 * claimed slot for return. Text from the read-ahead may still be held by the sink after its node
 * is written, so a slot goes back only once the sink has drained past it. start_walk must come
 * before the first node and stop_walk after the last.
 */
#include "document/node_document.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "json/message_quote.h"
#include "walk/file_status.h"
#include "walk/run_plan.h"

namespace {

std::string node_path(const DocumentWalk& walk, const TreeCursor& at) {
  return path_in_tree(walk.tree, at.directory, at.node);
}

void warn(DocumentWalk& walk, const TreeCursor& at, std::string_view what) {
  if (walk.options.warning_fd < 0) return;
  if (walk.sink != nullptr) sink_flush(*walk.sink);
  if (walk.options.progress != nullptr) progress_erase(*walk.options.progress);
  (void)write_all(walk.options.warning_fd, "fsjson: " + quote_for_message(node_path(walk, at)) +
                                               ": " + std::string(what) + "\n");
}

// Reads the file the cursor stands on into the writer's buffer.
NodeFacts read_here(DocumentWalk& walk, const TreeCursor& at, NodeFacts facts) {
  // Bytes the scan already holds need no open, and the metadata stays the scan's.
  if (auto early = early_content(at.directory, *at.node)) {
    facts.content = *early;
    return facts;
  }
  if (int error = at.node->early_error; error != 0) {
    // The scan read it, and could not: as if it were read now.
    if (error == TreeNode::kChangedAsRead) {
      facts.changed = true;
    } else if (is_resource_error(error)) {
      throw_file_error("open", node_path(walk, at), error);
    } else {
      facts.read_error = error;
    }
    return facts;
  }
  // A null directory means the root is itself a file, so its own path is opened from the working
  // directory.
  const char* name = at.directory == nullptr ? walk.tree.path.c_str() : at.node->name.c_str();
  // Declared outside the branch so that the pin lasts through the read below, which uses its
  // descriptor.
  std::optional<PinnedDirectory> pinned;
  int dir_fd = AT_FDCWD;
  if (at.directory != nullptr) {
    pinned.emplace(walk.cache, at.directory);
    dir_fd = pinned->fd;
    if (dir_fd < 0) {
      // The directory can no longer be reached: its files are gone, unless
      // the process ran out of descriptors or memory.
      int error = errno;
      if (is_resource_error(error)) {
        throw_file_error("open", path_in_tree(walk.tree, at.directory), error);
      }
      return facts;
    }
  }
  ReadOptions options;
  if (walk.ahead) options.bulk = BulkRead{read_in_parts, walk.ahead.get(), kPartsFrom};
  FileContent content = read_regular_file(dir_fd, name, walk.buffer, walk.descriptors, options);
  if (content.error != 0) throw_file_error("open", node_path(walk, at), content.error);
  // If the name no longer leads to a regular file, the scan's metadata stays and the content is
  // written as null.
  if (content.regular) {
    facts.meta = metadata_of(content.status);
    facts.content = content.bytes;
    facts.changed = content.changed;
    facts.read_error = content.read_error;
  }
  return facts;
}

// Gives back the claimed slots whose text the sink has drained; with
// `drain`, drains the sink first, so that all of them go.
void give_back_written(DocumentWalk& walk, bool drain) {
  if (drain && walk.sink != nullptr) sink_flush(*walk.sink);
  // With unreleased at 3, 5, 9 and 5 pieces done, two slots go back and 9 waits. Without a sink
  // nothing holds the text, so every slot goes.
  std::uint64_t done =
      walk.sink != nullptr ? walk.sink->pieces_done : std::numeric_limits<std::uint64_t>::max();
  std::size_t count = 0;
  while (!walk.unreleased.empty() && walk.unreleased.front() <= done) {
    walk.unreleased.pop_front();
    ++count;
  }
  release_slots(*walk.ahead, count);
}

// Claims exactly one slot per regular file, in the order the read-ahead queued them; skipping or
// repeating a claim would pair a node with another file's text.
NodeFacts facts_from_read_ahead(DocumentWalk& walk, const TreeCursor& at, NodeFacts facts) {
  // Set before the branches below, so that finish_node also gives back the slot of a file the
  // writer reads itself.
  facts.read_ahead = true;
  // Claimed slots that hold the whole budget go back before another is read.
  if (!slot_waiting(*walk.ahead)) give_back_written(walk, true);
  ClaimedFile file = claim_file(*walk.ahead);
  // Checked first, so that the error names the directory that could not be reached and not the
  // file.
  if (file.reach_error != 0) {
    throw_file_error("open", path_in_tree(walk.tree, at.directory), file.reach_error);
  }
  if (file.error != 0) throw_file_error("open", node_path(walk, at), file.error);
  if (file.read_now) {
    // Large, or grown since the scan: read now, as the file being written.
    return read_here(walk, at, facts);
  }
  facts.changed = file.changed;
  facts.read_error = file.read_error;
  // A view into the slot's buffer, which must not be released before the sink has drained it.
  facts.rendered = file.text;
  return facts;
}

}  // namespace

void start_walk(DocumentWalk& walk) {
  // One byte more, as reading takes.
  if (!reserve_content(walk.buffer, walk.tree.largest_file + 1)) {
    // Named as the first file of that size in document order.
    std::string path;
    visit_tree(walk.tree, [&](const TreeCursor& at) {
      if (at.node->type != std::filesystem::file_type::regular ||
          at.node->meta.size != walk.tree.largest_file) {
        return Visit::go;
      }
      path = path_in_tree(walk.tree, at.directory, at.node);
      return Visit::stop;
    });
    throw_file_error("read", path, ENOMEM);
  }
  if (walk.options.threads > 1) {
    // The writer is one of the threads: 4 threads start 3 helpers.
    walk.ahead = start_read_ahead(walk.tree, walk.cache, walk.descriptors, walk.options.unit,
                                  walk.options.threads - 1, walk.options.read_ahead_budget);
  }
}

// The order matters: the sink drains while the slots' text still exists, and the peak is read
// before the pool is destroyed.
void stop_walk(DocumentWalk& walk) {
  if (walk.sink != nullptr && !walk.sink->held.empty()) sink_flush(*walk.sink);
  if (walk.ahead && walk.options.peak_read_ahead != nullptr) {
    *walk.options.peak_read_ahead = read_ahead_peak(*walk.ahead);
  }
  walk.ahead.reset();
}

void finish_node(DocumentWalk& walk, const NodeFacts& facts) {
  if (!facts.read_ahead) return;
  // Taken after the node's text went to the sink, so the count covers its last piece.
  walk.unreleased.push_back(walk.sink != nullptr ? walk.sink->pieces_added : 0);
  give_back_written(walk, false);
}

// Needs a running read-ahead. The first byte opens the array without a separator and the runs
// carry one before each later byte: for 7, 8, 9 the runs render 8 and 9.
bool write_content_in_runs(JsonWriter& out, DocumentWalk& walk,
                           std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return false;
  ByteArrayLayout layout = byte_array_layout(out);
  ReadAhead& ahead = *walk.ahead;
  std::size_t runs = begin_runs(ahead, bytes.subspan(1), layout.separator);
  // Nothing has been written yet, so the caller can still write the whole array.
  if (runs == 0) return false;
  begin_byte_array(out, bytes.front(), layout);
  for (std::size_t run = 0; run < runs; ++run) {
    sink_append_direct(out.sink, next_run(ahead));
  }
  end_runs(ahead);
  end_byte_array(out, layout);
  return true;
}

// Matters when an exception skips stop_walk: this body runs before the members, and with them the
// read-ahead's buffers, are destroyed.
DocumentWalk::~DocumentWalk() {
  if (sink != nullptr && !sink->held.empty()) sink_flush(*sink);
}

NodeFacts node_facts(DocumentWalk& walk, const TreeCursor& at) {
  if (ProgressLine* progress = walk.options.progress;
      progress != nullptr && progress->fd >= 0 && walk.sink != nullptr) {
    progress_advance(*progress, sink_written(*walk.sink));
  }
  const TreeNode& node = *at.node;
  NodeFacts facts{node.meta, node.type, std::nullopt, {}, false};
  if (node.type != std::filesystem::file_type::regular) return facts;
  facts = walk.ahead ? facts_from_read_ahead(walk, at, facts) : read_here(walk, at, facts);
  // Warned here and not by the thread that read the file, which keeps warnings in document order.
  if (facts.changed) warn(walk, at, "file changed as we read it");
  if (facts.read_error != 0) {
    warn(walk, at, std::string(std::strerror(facts.read_error)) + ", content not read");
  }
  return facts;
}

void write_document(TextSink& sink, const FileTree& tree, const DocumentOptions& options) {
  // Declared before the walk, so that a cache of its own outlives the read-ahead that refers to
  // it.
  std::optional<DescriptorCache> own;
  DescriptorCache* cache = options.cache;
  if (cache == nullptr) cache = &own.emplace(tree.path, plan_run().cache_capacity);
  DocumentWalk walk{tree, options, *cache, &sink};
  JsonWriter writer = make_json_writer(sink, options.unit);
  write_node_document(writer, walk);
}

// Leaves the other options at their defaults: the document makes its own cache and warnings are
// dropped.
void write_document(TextSink& sink, const FileTree& tree, std::string_view indent_unit,
                    std::size_t threads, std::size_t read_ahead_budget) {
  DocumentOptions options;
  options.unit = indent_unit;
  options.threads = threads;
  options.read_ahead_budget = read_ahead_budget;
  write_document(sink, tree, options);
}
