/*
 * Holds the checks on a node that do not depend on the sink's type. Each returns the text of a
 * refusal, to which the caller adds the offset, or nothing once the node has been updated.
 * NodeGrammar calls them from the reader's events and, except for take_key, from take_member_run,
 * which drops the text and lets the reader meet the same refusal again. That works only because a
 * refusal leaves the node unchanged.
 */
#include "reading/node_grammar.h"

#include <array>

#include "json/message_quote.h"
#include "reading/entry_name.h"

std::optional<std::string> take_key(OpenNode& node, std::string_view key) {
  std::optional<Member> member = member_from_key(key);
  if (!member) return "expected a member of a node, found " + quote_for_message(key);
  if ((node.seen & member_bit(*member)) != 0) {
    return "expected each member once, found " + quote_for_message(key) + " again";
  }
  node.seen = static_cast<std::uint16_t>(node.seen | member_bit(*member));
  // Says where the coming value belongs, and afterwards lets take_member_run guess the next
  // member.
  node.member = *member;
  return std::nullopt;
}

std::optional<std::string> take_name(std::vector<OpenNode>& nodes, std::string_view name) {
  // The root's name is the destination's business, not an entry's.
  if (nodes.size() > 1) {
    if (auto problem = name_problem(name)) return problem;
    // The names are kept by the parent, the last node but one. This must be the last check, as it
    // records the name: a second call for the same node would find it a duplicate.
    if (!insert_name(nodes[nodes.size() - 2].child_names, name)) {
      return "expected names unique within a directory, found " + quote_for_message(name) +
             " again";
    }
  }
  nodes.back().name.assign(name);
  return std::nullopt;
}

namespace {

// A node with children is a directory, one with content a regular file;
// checked whichever of the two comes first.
std::optional<std::string> type_problem(std::string_view type, bool has_children,
                                        bool content_array) {
  // With neither flag set, any type passes. The two are never both set, as take_content_start and
  // take_first_child each refuse when the other's flag is.
  if (has_children && type != "directory") {
    return "expected type \"directory\" for a node with children, found " + quote_for_message(type);
  }
  if (content_array && type != "regular") {
    return "expected type \"regular\" for a node with content, found " + quote_for_message(type);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> take_type(OpenNode& node, std::string_view type) {
  if (auto problem = type_problem(type, node.has_children, node.content_array)) {
    return problem;
  }
  node.type.assign(type);
  // A flag of its own, since an empty type string also counts as read.
  node.typed = true;
  return std::nullopt;
}

std::optional<std::string> take_content_start(OpenNode& node) {
  if (node.has_children) return "expected \"content\": null for a node with children";
  // If the type has not come yet, take_type makes this check when it does.
  if (node.typed) {
    if (auto problem = type_problem(node.type, false, true)) return problem;
  }
  // Set for an empty array too, so "content": [] also requires type "regular".
  node.content_array = true;
  return std::nullopt;
}

std::optional<std::string> take_first_child(OpenNode& node) {
  if (node.content_array) return "expected \"children\": [] for a node with content";
  if (node.typed) {
    if (auto problem = type_problem(node.type, true, false)) return problem;
  }
  // Set at the first child and not at the bracket, so "children": [] is open to every type.
  node.has_children = true;
  return std::nullopt;
}

std::optional<std::string> missing_member(const OpenNode& node) {
  if (node.seen == kAllMembers) return std::nullopt;
  // Goes in the order of Member, not of the document: a node without mode and size is told of
  // mode.
  for (int i = 0; i < kMemberCount; ++i) {
    auto member = static_cast<Member>(i);
    if ((node.seen & member_bit(member)) == 0) {
      return "expected \"" + std::string(member_key(member)) + "\" before the end of the node";
    }
  }
  return std::nullopt;
}

std::string unexpected_value_refusal(const std::vector<OpenNode>& nodes) {
  // No node is open, so there is no member to pass and atime only fills the argument.
  if (nodes.empty()) return unexpected_value_text(ValuePlace::outside, Member::atime);
  const OpenNode& node = nodes.back();
  ValuePlace place = node.slot == NodeSlot::children  ? ValuePlace::children
                     : node.slot == NodeSlot::content ? ValuePlace::content
                                                      : ValuePlace::member;
  return unexpected_value_text(place, node.member);
}

std::string too_deep_text() {
  return "expected nodes nested at most " + std::to_string(kMaxDepth) + " deep";
}

std::string_view compact_key(Member member) {
  // Indexed by Member's value, so the order must match the enumeration. take_member_run compares
  // these bytes exactly, such as the nine of ,"size": with its final space; other spacing goes
  // through read_member_text.
  static constexpr std::array<std::string_view, kMemberCount> kCompactKeys = {
      ",\"atime\": ",  ",\"children\": ", ",\"content\": ", ",\"ctime\": ", ",\"group\": ",
      ",\"inode\": ",  ",\"mode\": ",     ",\"mtime\": ",   ",\"name\": ",  ",\"owner\": ",
      ",\"parent\": ", ",\"size\": ",     ",\"type\": "};
  return kCompactKeys[static_cast<unsigned>(member)];
}
