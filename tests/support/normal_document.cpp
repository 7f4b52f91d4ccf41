/*
 * Rewrites a printed document so that scans of equal trees can be compared as text, and locates
 * the first difference between two texts. The framing is stripped, the JSON parsed, the tree
 * normalised from the root down, and the value serialised again.
 */
#include "support/normal_document.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/json_reader.h"
#include "support/serialize.h"

namespace {

std::string_view without_framing(std::string_view output) {
  constexpr std::string_view kCompact = "3Compact mode\n";
  if (output.starts_with(kCompact)) return output.substr(kCompact.size());
  if (output.starts_with("2")) return output.substr(1);
  return output;
}

// Numbers nodes in preorder through the shared counter next: the root gets inode 0 and parent 0,
// its first child inode 1, and that child's first child inode 2 with parent 1. False means that
// some node is not an object with a children array; the value may then be partly changed.
bool normalise(JsonValue& value, std::int64_t parent, std::int64_t& next, const NormalForm& form) {
  auto* node = std::get_if<JsonObject>(&value.value);
  if (node == nullptr || !node->contains("children")) return false;
  std::int64_t inode = next++;
  node->erase("ctime");
  if (form.drop_owners) {
    node->erase("owner");
    node->erase("group");
  }
  (*node)["inode"] = inode;
  (*node)["parent"] = parent;
  auto* children = std::get_if<JsonArray>(&(*node)["children"].value);
  if (children == nullptr) return false;
  // A child that is not an object sorts under an empty name and is rejected by the recursive call
  // below.
  auto name_of = [](const JsonValue& child) {
    const auto* object = std::get_if<JsonObject>(&child.value);
    const JsonValue* name = object == nullptr ? nullptr : &object->at("name");
    const auto* text = name == nullptr ? nullptr : std::get_if<std::string>(&name->value);
    return text == nullptr ? std::string() : *text;
  };
  // Sorted by moving each child once into place, in name order.
  std::vector<std::pair<std::string, std::size_t>> order;
  for (std::size_t i = 0; i < children->size(); ++i) order.emplace_back(name_of((*children)[i]), i);
  // Equal names fall back to the index, so such children keep their original order.
  std::sort(order.begin(), order.end());
  JsonArray sorted;
  sorted.reserve(children->size());
  for (const auto& [name, index] : order) sorted.push_back(std::move((*children)[index]));
  *children = std::move(sorted);
  // Recursing only after the sort makes the numbers follow name order instead of listing order.
  return std::all_of(children->begin(), children->end(),
                     [&](JsonValue& child) { return normalise(child, inode, next, form); });
}

}  // namespace

std::string normal_document(std::string_view output, const NormalForm& form) {
  std::optional<JsonValue> document = read_json(without_framing(output));
  std::int64_t next = 0;
  if (!document || !normalise(*document, 0, next, form)) {
    return "not a document: " + std::string(output);
  }
  // The get cannot fail, since normalise has accepted the root as an object.
  std::get<JsonObject>(document->value)["name"] = "";
  return serialize(*document, "  ", "");
}

std::string first_difference(std::string_view expected, std::string_view actual) {
  if (expected == actual) return "";
  std::size_t line = 1;
  std::size_t start = 0;
  std::size_t at = 0;
  for (; at < expected.size() && at < actual.size() && expected[at] == actual[at]; ++at) {
    if (expected[at] == '\n') {
      ++line;
      start = at + 1;
    }
  }
  // A little before the first differing byte, on its line, and what follows.
  std::size_t from = std::max(start, at < 40 ? 0 : at - 40);
  auto around = [from](std::string_view text) {
    std::string_view rest = text.substr(std::min(from, text.size()));
    return std::string(rest.substr(0, std::min(rest.find('\n'), std::size_t{120})));
  };
  return "line " + std::to_string(line) + ", byte " + std::to_string(at) + ": expected \"" +
         around(expected) + "\", got \"" + around(actual) + "\"";
}
