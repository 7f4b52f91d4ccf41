#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "document/file_type.h"
#include "json/json_writer.h"
#include "walk/tree_node.h"

// The document layer: what the document says of each node (this file), and
// the loop that writes the nodes in document order (document/node_document.h).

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
  // Its content is read as it is written, a stretch at a time: `content`
  // is empty until then, and the members after it are those of the file's
  // status once it is written.
  bool streamed = false;
  bool changed = false;  // its content changed while it was read, twice
  int read_error = 0;    // why its content could not be read, or 0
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

// `write_content(out, bytes)` writes the content's array. The members after
// it are read from `facts` once it is written, which a streamed file's
// content sets. `sequence` and `parent` are the node's and its parent's
// numbers in the document's pre-order, which the document names "inode"
// and "parent".
template <typename Out, typename WriteContent>
void write_node_tail(Out& out, const NodeFacts& facts, std::string_view name,
                     std::uint64_t sequence, std::uint64_t parent, WriteContent&& write_content) {
  end_array(out);
  write_key(out, "content");
  if (facts.content) {
    write_content(out, *facts.content);
  } else {
    write_null(out);
  }
  write_key(out, "ctime");
  write_integer(out, facts.meta.ctime);
  write_key(out, "group");
  write_integer(out, facts.meta.group);
  write_key(out, "inode");  // the document's number for the node, not the file system's
  write_integer(out, static_cast<std::int64_t>(sequence));
  write_key(out, "mode");
  write_integer(out, facts.meta.mode & kPermissionBits);
  write_key(out, "mtime");
  write_integer(out, facts.meta.mtime);
  write_key(out, "name");
  write_string(out, name);
  write_key(out, "owner");
  write_integer(out, facts.meta.owner);
  write_key(out, "parent");
  write_integer(out, static_cast<std::int64_t>(parent));
  write_key(out, "size");
  write_integer(out, facts.meta.size);
  write_key(out, "type");
  write_string(out, file_type_to_string(facts.type));
  end_object(out);
}

template <typename Out>
void write_node_tail(Out& out, const NodeFacts& facts, std::string_view name,
                     std::uint64_t sequence, std::uint64_t parent) {
  write_node_tail(out, facts, name, sequence, parent,
                  [](Out& to, std::span<const std::uint8_t> bytes) { write_bytes(to, bytes); });
}

// The most text a node's whole document (without children) takes when its
// object starts at `depth` levels of the tree in the layout of `unit`, with
// `content` bytes, counted before it is rendered.
inline std::size_t node_text_bound(std::size_t name_length, std::size_t content,
                                   std::size_t unit_size, std::size_t depth) {
  // Members sit two units deeper per level of the tree, content's elements
  // one more; every name byte may take six as an escape; every other member
  // is a key and at most a 20-digit number.
  std::size_t member_indent = (2 * depth + 1) * unit_size;
  return byte_array_text_bound(content, unit_size == 0 ? 0 : member_indent + unit_size) +
         6 * name_length + 16 * (member_indent + 48) + 64;
}
