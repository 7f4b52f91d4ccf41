/*
 * Assembles node texts member by member, with shorthands that override some defaults. The
 * shorthands escape names, and typed_text its type, into JSON strings; children, content and mode
 * go in as raw JSON.
 */
#include "support/node_text.h"

#include <utility>
#include <vector>

#include "support/serialize.h"

std::string node_text(const NodeText& node) {
  // The keys are in byte order, the order in which a JsonObject keeps its members.
  const std::vector<std::pair<const char*, const std::string*>> members = {
      {"atime", &node.atime}, {"children", &node.children}, {"content", &node.content},
      {"ctime", &node.ctime}, {"group", &node.group},       {"inode", &node.inode},
      {"mode", &node.mode},   {"mtime", &node.mtime},       {"name", &node.name},
      {"owner", &node.owner}, {"parent", &node.parent},     {"size", &node.size},
      {"type", &node.type},
  };
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (value->empty()) continue;
    // A length above 1 means a member already follows the brace, so no comma leads even when the
    // first members are left out.
    if (text.size() > 1) text += ',';
    text += '"';
    text += key;
    text += "\": ";
    text += *value;
  }
  return text + "}";
}

std::string directory_text(const std::string& name, const std::string& children,
                           const std::string& mode) {
  NodeText node;
  node.children = "[" + children + "]";
  node.content = "null";
  node.mode = mode;
  node.name = escape_string(name);
  node.type = "\"directory\"";
  return node_text(node);
}

std::string file_text(const std::string& name, const std::string& content,
                      const std::string& mode) {
  NodeText node;
  node.content = content;
  node.mode = mode;
  node.name = escape_string(name);
  return node_text(node);
}

std::string typed_text(const std::string& name, const std::string& type) {
  NodeText node;
  // The text null keeps the member with a JSON null, whereas an empty string would drop it.
  node.content = "null";
  node.name = escape_string(name);
  node.type = escape_string(type);
  return node_text(node);
}
