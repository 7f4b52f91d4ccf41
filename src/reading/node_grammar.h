#pragma once

// What a valid document is, for every program that reads one: NodeGrammar
// takes the JSON reader's events, keeps one OpenNode a level, makes every
// check (members, their types and ranges, names, depth and string limits)
// and refuses with the message and byte offset the reader reports; what it
// takes it passes on as the events of a node to a sink of the caller's type.
// Each program's sink does only its own job with them, so every program
// refuses the same documents with the same text.
//
// The sink concept (each returning false to stop the reader, with the sink's
// `ReadError stop` saying why):
//   begin_node(level)            a node begins (the root at level 0)
//   first_child(level)           the node at `level` gets its first child
//   content_start(level)         its "content" array begins
//   content_byte(byte)           one byte of it; the sink may take the run
//                                that follows from the stream itself
//                                (byte_run.h, parted_decode.h), which only
//                                ever takes bytes the grammar would
//   content_end(level)           the array has ended
//   end_node(level, node)        the node is whole and valid, with all its
//                                values; its OpenNode goes after this
// and `static constexpr bool kMemberRuns`: whether the grammar takes a node's
// members straight from the stream where they are in fsjson's simple forms
// (member_text.h), with the same checks, which needs one more:
//   content_in_one(level, first) the whole content array whose first byte
//                                ends at `first`, taken at once if it is in
//                                this chunk: returns the byte after its ']',
//                                or null with nothing taken.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reading/document_reader.h"
#include "reading/document_stream.h"
#include "reading/member_text.h"
#include "reading/name_set.h"
#include "reading/node_member.h"
#include "reading/read_error.h"

// Deeper than fsjson can go (a path holds at most 4096 bytes), and shallow
// enough that one open directory per level stays small.
inline constexpr std::size_t kMaxDepth = 4096;

// Where the reader is inside one node.
enum class NodeSlot : std::uint8_t {
  key,       // before a member name, or before the end of the node
  value,     // after a member name, before its value
  children,  // inside "children"
  content,   // inside "content"
};

// One node being read: one per level from the root down to where the reader is.
struct OpenNode {
  std::uint16_t seen = 0;         // member_bit of every member read
  Member member = Member::atime;  // the member read last, or whose value comes next
  NodeSlot slot = NodeSlot::key;
  bool typed = false;          // "type" has been read
  bool has_children = false;   // a child has begun: the node is a directory
  bool content_array = false;  // "content" is an array, not null: the node is a regular file
  NodeNumbers numbers;
  std::string name;
  std::string type;
  // Names of the children read so far, to refuse a second one.
  NameSet child_names;
};

// The checks, each of which either refuses with what was expected, changing
// nothing, or takes what it checked.
std::optional<std::string> take_key(OpenNode& node, std::string_view key);
std::optional<std::string> take_name(std::vector<OpenNode>& nodes, std::string_view name);
std::optional<std::string> take_type(OpenNode& node, std::string_view type);
// For "content" as an array, then for a node's first child.
std::optional<std::string> take_content_start(OpenNode& node);
std::optional<std::string> take_first_child(OpenNode& node);
// Before the node's end: the first member it lacks.
std::optional<std::string> missing_member(const OpenNode& node);
// A value that the place the reader is at cannot take.
std::string unexpected_value_refusal(const std::vector<OpenNode>& nodes);
std::string too_deep_text();
// `,"key": ` as fsjson's compact layout writes each member.
std::string_view compact_key(Member member);

template <typename Sink>
struct NodeGrammar {
  using Ch = char;

  Sink* sink = nullptr;
  DocumentStream* in = nullptr;
  std::vector<OpenNode> nodes;        // the root first, the node being read last
  std::vector<OpenNode> spare_nodes;  // ended ones, kept for their strings' room
  ReadError stop;                     // why the event that stopped the reader did

  bool Null() {
    if (!in_value_of(Member::content)) return unexpected();
    return after_value();
  }
  bool Bool(bool /*value*/) { return unexpected(); }
  bool Int(int value) { return number(signed_number(value)); }
  bool Uint(unsigned value) {
    // The common case by far: one byte of a file's content.
    if (!nodes.empty() && nodes.back().slot == NodeSlot::content && value <= 255) {
      return sink->content_byte(static_cast<std::uint8_t>(value)) || sink_failed();
    }
    return number({true, false, value});
  }
  bool Int64(std::int64_t value) { return number(signed_number(value)); }
  bool Uint64(std::uint64_t value) { return number({true, false, value}); }
  bool Double(double /*value*/) { return number({false, false, 0}); }
  bool RawNumber(const Ch* /*text*/, unsigned /*length*/, bool /*copy*/) {
    return number({false, false, 0});
  }
  bool String(const Ch* text, unsigned length, bool /*copy*/) {
    if (length > kMaxString) return fail(string_too_long_text());
    if (!in_value_of(Member::name) && !in_value_of(Member::type)) return unexpected();
    std::string_view value(text, length);
    std::optional<std::string> problem = nodes.back().member == Member::name
                                             ? take_name(nodes, value)
                                             : take_type(nodes.back(), value);
    if (problem) return fail(std::move(*problem));
    return after_value();
  }
  bool StartObject() {
    if (!nodes.empty()) {
      if (nodes.back().slot != NodeSlot::children) return unexpected();
      if (nodes.size() >= kMaxDepth) return fail(too_deep_text());
      OpenNode& parent = nodes.back();
      if (!parent.has_children) {
        if (auto problem = take_first_child(parent)) return fail(std::move(*problem));
        if (!sink->first_child(nodes.size() - 1)) return sink_failed();
      }
    }
    push_node();
    return sink->begin_node(nodes.size() - 1) || sink_failed();
  }
  bool Key(const Ch* text, unsigned length, bool /*copy*/) {
    if (length > kMaxString) return fail(string_too_long_text());
    if (auto problem = take_key(nodes.back(), std::string_view(text, length))) {
      return fail(std::move(*problem));
    }
    nodes.back().slot = NodeSlot::value;
    return true;
  }
  bool EndObject(unsigned /*members*/) {
    if (auto problem = missing_member(nodes.back())) return fail(std::move(*problem));
    if (!sink->end_node(nodes.size() - 1, nodes.back())) return sink_failed();
    spare_nodes.push_back(std::move(nodes.back()));
    nodes.pop_back();
    return true;
  }
  bool StartArray() {
    if (in_value_of(Member::children)) {
      nodes.back().slot = NodeSlot::children;
      return true;
    }
    if (!in_value_of(Member::content)) return unexpected();
    if (auto problem = take_content_start(nodes.back())) return fail(std::move(*problem));
    nodes.back().slot = NodeSlot::content;
    return sink->content_start(nodes.size() - 1) || sink_failed();
  }
  bool EndArray(unsigned /*elements*/) {
    // Elements taken in runs never reach the reader, so its count is not the
    // content's length; nothing here needs it.
    OpenNode& node = nodes.back();
    bool content = node.slot == NodeSlot::content;
    node.slot = NodeSlot::key;
    return !content || sink->content_end(nodes.size() - 1) || sink_failed();
  }

  // The steps the events share.
  bool fail(std::string text) {
    stop = {in->Tell(), std::move(text)};
    return false;
  }
  bool sink_failed() {
    stop = std::move(sink->stop);
    return false;
  }
  bool unexpected() { return fail(unexpected_value_refusal(nodes)); }
  bool in_value_of(Member member) const {
    return !nodes.empty() && nodes.back().slot == NodeSlot::value && nodes.back().member == member;
  }

  bool number(const Number& n) {
    if (nodes.empty()) return unexpected();
    OpenNode& node = nodes.back();
    if (node.slot == NodeSlot::content) {
      if (!in_range(n, 255)) return fail(std::string(kExpectedByte));
      return sink->content_byte(static_cast<std::uint8_t>(n.magnitude)) || sink_failed();
    }
    if (node.slot != NodeSlot::value || !take_number(node.numbers, node.member, n)) {
      return unexpected();
    }
    return after_value();
  }

  bool after_value() {
    nodes.back().slot = NodeSlot::key;
    if constexpr (Sink::kMemberRuns) return take_member_run();
    return true;
  }

  // Nodes are reused, so that their strings keep their room from node to
  // node; only what a node always sets is cleared.
  void push_node() {
    if (spare_nodes.empty()) {
      nodes.emplace_back();
      return;
    }
    OpenNode& node = nodes.emplace_back(std::move(spare_nodes.back()));
    spare_nodes.pop_back();
    node.seen = 0;
    node.slot = NodeSlot::key;
    node.typed = false;
    node.has_children = false;
    node.content_array = false;
    node.name.clear();
    node.type.clear();
    clear_names(node.child_names);
  }

  // Takes the node's members that follow the value just read, while they are
  // in the simple forms of member_text.h, in this chunk, and such that the
  // checks above take them as they are. The reader then goes on from the
  // first member that is not, which it reads and the checks judge as usual;
  // it stops before the '}', which the reader takes as the end of the node.
  bool take_member_run() {
    OpenNode& node = nodes.back();
    DocumentStream& stream = *in;
    for (;;) {
      std::optional<MemberText> text;
      std::optional<Member> member;
      if (node.member != Member::type) {
        // Most often the next member in fsjson's order, in its compact layout.
        auto next = static_cast<Member>(static_cast<unsigned>(node.member) + 1);
        std::string_view key = compact_key(next);
        if (stream.last - stream.current >= static_cast<std::ptrdiff_t>(key.size()) &&
            std::memcmp(stream.current, key.data(), key.size()) == 0) {
          text.emplace();
          const char* value = skip_json_space(stream.current + key.size(), stream.last);
          if (!read_member_value(value, stream.last, *text)) return true;
          member = next;
        }
      }
      if (!text) {
        text = read_member_text(stream.current, stream.last);
        if (!text) return true;
        member = member_from_key(text->key);
      }
      if (!member || (node.seen & member_bit(*member)) != 0) return true;
      const char* end = text->end;
      switch (*member) {
        case Member::children:
          if (text->kind != ValueText::empty_array) return true;
          break;
        case Member::content:
          if (text->kind == ValueText::null) break;
          if (text->kind != ValueText::empty_array && text->kind != ValueText::byte_array) {
            return true;
          }
          // Taken again as the same when the reader reads the array after all.
          if (take_content_start(node)) return true;
          if (text->kind == ValueText::byte_array) {
            end = sink->content_in_one(nodes.size() - 1, end);
            if (end == nullptr) return true;
          } else if (!sink->content_start(nodes.size() - 1) ||
                     !sink->content_end(nodes.size() - 1)) {
            return sink_failed();
          }
          break;
        case Member::name:
          if (text->kind != ValueText::string || take_name(nodes, text->string)) return true;
          break;
        case Member::type:
          if (text->kind != ValueText::string || take_type(node, text->string)) return true;
          break;
        default:
          if (text->kind != ValueText::number ||
              !take_number(node.numbers, *member, {true, false, text->number})) {
            return true;
          }
          break;
      }
      node.seen = static_cast<std::uint16_t>(node.seen | member_bit(*member));
      node.member = *member;
      stream.current = const_cast<char*>(end);
    }
  }
};

// Runs the reader over the rest of `in` with `grammar` (whose `in` and
// `sink` are set) as its handler.
template <typename Sink>
std::optional<ReadError> parse_nodes(NodeGrammar<Sink>& grammar) {
  return parse_document(*grammar.in, grammar);
}
