#include "tree/node_document.h"

#include <utility>

JsonValue to_json(const TreeNode& node) {
  JsonBuilder builder;
  write_node_document(builder, node);
  return std::move(builder.result);
}

void write_document(TextSink& sink, const TreeNode& node, std::string_view indent_unit) {
  JsonWriter writer = make_json_writer(sink, indent_unit);
  write_node_document(writer, node);
}
