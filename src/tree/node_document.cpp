#include "tree/node_document.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "tree/file_status.h"

void start_walk(DocumentWalk& walk) {
  reserve_content(walk.buffer, walk.tree.largest_file, walk.tree.largest_file_path);
}

NodeFacts node_facts(DocumentWalk& walk, const TreeNode& node) {
  NodeFacts facts{node.meta, node.type, std::nullopt};
  if (node.type != std::filesystem::file_type::regular) return facts;
  bool is_root = &node == &walk.tree.root;
  int dir_fd = is_root ? AT_FDCWD : chain_fd(walk.chain);
  if (!is_root && dir_fd < 0) {
    // The directory can no longer be reached: its files are gone, unless
    // the process ran out of descriptors or memory.
    int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOMEM) {
      throw_file_error("open", walk.path.substr(0, walk.path_lengths.back()), error);
    }
    return facts;
  }
  const char* name = is_root ? walk.tree.path.c_str() : node.name.c_str();
  FileContent content = read_regular_file(dir_fd, name, walk.path, walk.buffer);
  if (content.regular) {
    facts.meta = metadata_of(content.status);
    facts.content = content.bytes;
  }
  return facts;
}

void enter_directory(DocumentWalk& walk, const TreeNode& directory) {
  bool is_root = &directory == &walk.tree.root;
  chain_push(walk.chain, is_root ? walk.tree.path : directory.name);
  walk.path_lengths.push_back(walk.path.size());
}

void leave_directory(DocumentWalk& walk) {
  chain_pop(walk.chain);
  walk.path_lengths.pop_back();
}

void set_entry_path(DocumentWalk& walk, const TreeNode& entry) {
  walk.path.resize(walk.path_lengths.back());
  if (walk.path.empty() || walk.path.back() != '/') walk.path += '/';
  walk.path += entry.name;
}

JsonValue to_json(const FileTree& tree) {
  JsonBuilder builder;
  write_node_document(builder, tree);
  return std::move(builder.result);
}

void write_document(TextSink& sink, const FileTree& tree, std::string_view indent_unit) {
  JsonWriter writer = make_json_writer(sink, indent_unit);
  write_node_document(writer, tree);
}
