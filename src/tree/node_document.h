#pragma once

#include <span>
#include <string_view>

#include "json/json_builder.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/text_sink.h"
#include "tree/file_type.h"
#include "tree/tree_node.h"

// The node document: thirteen members per node, children nested under
// "children". Written once against the event functions, so the same mapping
// drives the text writer (streaming) and the JsonValue builder (to_json).
// Members go out in sorted key order, the order a JsonObject keeps them in.
template <typename Out>
void write_node_document(Out& out, const TreeNode& node) {
  begin_object(out);
  write_key(out, "atime");
  write_integer(out, node.atime);
  write_key(out, "children");
  begin_array(out);
  for (const TreeNode& child : node.children) write_node_document(out, child);
  end_array(out);
  write_key(out, "content");
  if (node.content) {
    write_bytes(out, std::span<const std::uint8_t>(*node.content));
  } else {
    write_null(out);
  }
  write_key(out, "ctime");
  write_integer(out, node.ctime);
  write_key(out, "group");
  write_integer(out, node.group);
  write_key(out, "inode");
  write_integer(out, node.inode);
  write_key(out, "mode");
  write_integer(out, node.mode);
  write_key(out, "mtime");
  write_integer(out, node.mtime);
  write_key(out, "name");
  write_string(out, node.name);
  write_key(out, "owner");
  write_integer(out, node.owner);
  write_key(out, "parent");
  write_integer(out, node.parent);
  write_key(out, "size");
  write_integer(out, node.size);
  write_key(out, "type");
  write_string(out, file_type_to_string(node.type));
  end_object(out);
}

// The node document of a node and all its children as a value.
JsonValue to_json(const TreeNode& node);

// Streams the node document's text into the sink; the same text as
// serialize(to_json(node), indent_unit, "").
void write_document(TextSink& sink, const TreeNode& node, std::string_view indent_unit);
