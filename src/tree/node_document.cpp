/*
 * Supplies the facts for each node while a scanned tree is written as JSON, and keeps the walk's
 * position as it goes. Regular files are read again at this point, either here through the
 * directory chain or ahead of time by other threads; other nodes use what the scan recorded. The
 * path string and the stack of its lengths move in step with the chain, so `enter_directory` and
 * `leave_directory` must be paired. `finish_node` follows once a node's facts have been used.
 */
#include "tree/node_document.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "tree/file_status.h"

namespace {

// Where a failure to reach a file's directory is reported: the directory.
std::string directory_path(const DocumentWalk& walk) {
  // The last stored length is that of the current directory's path, so the cut drops the entry's
  // name.
  return walk.path.substr(0, walk.path_lengths.back());
}

NodeFacts facts_from_read_ahead(DocumentWalk& walk, const TreeNode& node) {
  NodeFacts facts{node.meta, node.type, std::nullopt, {}, true};
  // The call does not name the node, so slot and node match only if files are asked for in the
  // order they are read ahead.
  ReadSlot& slot = claim_slot(*walk.ahead);
  // An unreachable directory without an error code means its files are gone: the facts from the
  // scan stand, without content.
  if (!slot.reachable) {
    if (slot.reach_error != 0) throw_file_error("open", directory_path(walk), slot.reach_error);
    return facts;
  }
  if (slot.content.error != 0) throw_file_error("open", walk.path, slot.content.error);
  if (slot.rendered) {
    facts.rendered = sink_view(slot.text);
    return facts;
  }
  if (slot.content.regular) {
    facts.meta = metadata_of(slot.content.status);
    facts.content = slot.content.bytes;
  }
  return facts;
}

}  // namespace

void start_walk(DocumentWalk& walk, std::string_view indent_unit, std::size_t threads,
                std::size_t read_ahead_budget) {
  // Reserving for the largest file of the scan up front reports a lack of memory before any node
  // is processed.
  if (!reserve_content(walk.buffer, walk.tree.largest_file)) {
    throw_file_error("read", walk.tree.largest_file_path, ENOMEM);
  }
  if (threads > 1) {
    // Each file read ahead has a buffer of its own.
    walk.buffer = {};
    // The calling thread counts as one of `threads`: with 4, three are left for reading ahead.
    walk.ahead =
        std::make_unique<ReadAhead>(walk.tree, indent_unit, threads - 1, read_ahead_budget);
  }
}

// Gives back the slot that the facts were taken from. Their content refers to the slot's bytes, so
// it must not be used after this.
void finish_node(DocumentWalk& walk, const NodeFacts& facts) {
  if (facts.read_ahead) release_slot(*walk.ahead);
}

// The facts start out as the scan's, so a file that has vanished or changed type since keeps its
// old metadata and has no content. When it is still regular, metadata and content both come from
// the new read.
NodeFacts node_facts(DocumentWalk& walk, const TreeNode& node) {
  NodeFacts facts{node.meta, node.type, std::nullopt, {}, false};
  if (node.type != std::filesystem::file_type::regular) return facts;
  if (walk.ahead) return facts_from_read_ahead(walk, node);
  bool is_root = &node == &walk.tree.root;
  // The root has no parent in the chain, so its path is resolved from the working directory.
  int dir_fd = is_root ? AT_FDCWD : chain_fd(walk.chain);
  if (!is_root && dir_fd < 0) {
    // The directory can no longer be reached: its files are gone, unless
    // the process ran out of descriptors or memory.
    int error = errno;
    if (is_resource_error(error)) throw_file_error("open", directory_path(walk), error);
    return facts;
  }
  const char* name = is_root ? walk.tree.path.c_str() : node.name.c_str();
  FileContent content = read_regular_file(dir_fd, name, walk.buffer, walk.descriptors);
  if (content.error != 0) throw_file_error("open", walk.path, content.error);
  if (content.regular) {
    facts.meta = metadata_of(content.status);
    facts.content = content.bytes;
  }
  return facts;
}

void enter_directory(DocumentWalk& walk, const TreeNode& directory) {
  bool is_root = &directory == &walk.tree.root;
  // Pushed without a descriptor: the directory is opened only if `chain_fd` is asked for it.
  chain_push(walk.chain, is_root ? walk.tree.path : directory.name);
  walk.path_lengths.push_back(walk.path.size());
}

// `path` keeps its longer text here; the next `set_entry_path` cuts it back to the parent's
// length.
void leave_directory(DocumentWalk& walk) {
  chain_pop(walk.chain);
  walk.path_lengths.pop_back();
}

void set_entry_path(DocumentWalk& walk, const TreeNode& entry) {
  // Removes whatever the previous sibling left. With a stored length of 4 for "/srv", "/srv/a/x"
  // becomes "/srv" and then "/srv/b". A root of "/" already ends in a slash and gets no second
  // one.
  walk.path.resize(walk.path_lengths.back());
  if (walk.path.empty() || walk.path.back() != '/') walk.path += '/';
  walk.path += entry.name;
}

// Uses the same traversal as `write_document`, but with a builder that collects the events into a
// value in memory instead of text.
JsonValue to_json(const FileTree& tree) {
  JsonBuilder builder;
  write_node_document(builder, tree);
  return std::move(builder.result);
}

void write_document(TextSink& sink, const FileTree& tree, std::string_view indent_unit,
                    std::size_t threads, std::size_t read_ahead_budget) {
  JsonWriter writer = make_json_writer(sink, indent_unit);
  write_node_document(writer, tree, indent_unit, threads, read_ahead_budget);
}
