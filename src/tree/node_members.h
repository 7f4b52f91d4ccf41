#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "tree/file_type.h"
#include "tree/tree_node.h"

// What the document says of one node, apart from its number, parent and
// children. A regular file's metadata is that of the descriptor its content
// was read through; when it is gone or no longer a regular file, the
// scan's metadata stays and the content is null.
struct NodeFacts {
  Metadata meta;
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::optional<std::span<const std::uint8_t>> content;  // valid until the node is done
  // Or the node's whole document, rendered ahead as text in the layout of
  // the document, at the node's depth.
  std::string_view rendered;
  bool read_ahead = false;  // it came from the read-ahead
};

// A node's members in the order the document has them, around its
// children: the head opens the object and its "children" array, the tail
// closes the array and writes the rest.
template <typename Out>
void write_node_head(Out& out, const NodeFacts& facts) {
  begin_object(out);
  write_key(out, "atime");
  write_integer(out, facts.meta.atime);
  write_key(out, "children");
  begin_array(out);
}

template <typename Out>
void write_node_tail(Out& out, const NodeFacts& facts, std::string_view name, std::int32_t inode,
                     std::int32_t parent) {
  end_array(out);
  write_key(out, "content");
  if (facts.content) {
    write_bytes(out, *facts.content);
  } else {
    write_null(out);
  }
  write_key(out, "ctime");
  write_integer(out, facts.meta.ctime);
  write_key(out, "group");
  write_integer(out, facts.meta.group);
  write_key(out, "inode");
  write_integer(out, inode);
  write_key(out, "mode");
  write_integer(out, facts.meta.mode);
  write_key(out, "mtime");
  write_integer(out, facts.meta.mtime);
  write_key(out, "name");
  write_string(out, name);
  write_key(out, "owner");
  write_integer(out, facts.meta.owner);
  write_key(out, "parent");
  write_integer(out, parent);
  write_key(out, "size");
  write_integer(out, facts.meta.size);
  write_key(out, "type");
  write_string(out, file_type_to_string(facts.type));
  end_object(out);
}
