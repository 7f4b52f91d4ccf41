#include "lines/lines_handler.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "json/message_quote.h"
#include "lines/line_record.h"
#include "lines/member_text.h"
#include "lines/record_queue.h"
#include "reading/byte_run.h"
#include "reading/document_reader.h"
#include "restore/node_name.h"

namespace {

// The same limits as fsjson-restore's, so the two refuse the same documents
// with the same messages.
constexpr std::size_t kMaxDepth = 4096;
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool fail(LinesHandler& h, std::string message) {
  h.stop = {h.in->Tell(), std::move(message)};
  return false;
}

bool unexpected_value(LinesHandler& h) {
  if (h.frames.empty()) return fail(h, unexpected_value_text(ValuePlace::outside, Member::atime));
  const LinesFrame& node = h.frames.back();
  ValuePlace place = node.slot == LinesSlot::children  ? ValuePlace::children
                     : node.slot == LinesSlot::content ? ValuePlace::content
                                                       : ValuePlace::member;
  return fail(h, unexpected_value_text(place, node.member));
}

// member_from_key for the keys of every node, by their first letter: a
// document has thirteen keys a node.
std::optional<Member> key_member(std::string_view key) {
  std::optional<Member> candidate;
  if (key.empty()) return std::nullopt;
  switch (key.front()) {
    case 'a':
      candidate = Member::atime;
      break;
    case 'c':
      candidate = key.size() > 1 && key[1] == 't'   ? Member::ctime
                  : key.size() > 1 && key[1] == 'h' ? Member::children
                                                    : Member::content;
      break;
    case 'g':
      candidate = Member::group;
      break;
    case 'i':
      candidate = Member::inode;
      break;
    case 'm':
      candidate = key.size() > 1 && key[1] == 'o' ? Member::mode : Member::mtime;
      break;
    case 'n':
      candidate = Member::name;
      break;
    case 'o':
      candidate = Member::owner;
      break;
    case 'p':
      candidate = Member::parent;
      break;
    case 's':
      candidate = Member::size;
      break;
    case 't':
      candidate = Member::type;
      break;
    default:
      return std::nullopt;
  }
  if (member_key(*candidate) != key) return std::nullopt;
  return candidate;
}

// `,"key": ` as fsjson's compact layout writes each member, in Member's order.
constexpr std::array<std::string_view, kMemberCount> kCompactKeys = {
    ",\"atime\": ",  ",\"children\": ", ",\"content\": ", ",\"ctime\": ", ",\"group\": ",
    ",\"inode\": ",  ",\"mode\": ",     ",\"mtime\": ",   ",\"name\": ",  ",\"owner\": ",
    ",\"parent\": ", ",\"size\": ",     ",\"type\": "};

bool in_value_of(const LinesHandler& h, Member member) {
  return !h.frames.empty() && h.frames.back().slot == LinesSlot::value &&
         h.frames.back().member == member;
}

void member_done(LinesHandler& h) { h.frames.back().slot = LinesSlot::key; }

void flush_bytes(LinesHandler& h) {
  queue_content_bytes(*h.records, h.bytes.get(), h.bytes_used);
  h.bytes_used = 0;
}

// A long run decoded in parts, straight into the record queue's blocks.
void take_parted_run(LinesHandler& h) {
  PartedRound round;
  plan_parted_round(*h.decoders, *h.in, round);
  content_parts_room(*h.records, round.count, round.rooms.data(), round.outs.data());
  run_parted_round(*h.decoders, *h.in, round);
  content_parts_commit(*h.records, round.used, round.taken.data());
}

// Bytes are decoded straight into the record queue's block. A short array
// ends within the first kilobyte; a long one goes on in parts where the
// chunk holds enough of it.
bool take_byte(LinesHandler& h, std::uint8_t byte) {
  constexpr std::size_t kFirstBytes = 1024;
  std::size_t room = 0;
  std::uint8_t* out = content_room(*h.records, room);
  out[0] = byte;
  std::size_t first = std::min(room, kFirstBytes);
  std::size_t taken = 1 + take_byte_run(*h.in, out + 1, first - 1);
  if (taken == first) {
    if (h.in->last - h.in->current >= static_cast<std::ptrdiff_t>(kPartedRun)) {
      content_commit(*h.records, taken);
      take_parted_run(h);
      return true;
    }
    for (;;) {
      taken += take_byte_run(*h.in, out + taken, room - taken);
      if (taken < room) break;
      content_commit(*h.records, taken);
      out = content_room(*h.records, room);
      taken = 0;
    }
  }
  content_commit(*h.records, taken);
  return true;
}

// Whether the member can take the number, as on_number judges it.
bool number_fits(Member member, const Number& n) {
  switch (member) {
    case Member::atime:
    case Member::ctime:
    case Member::mtime:
      return n.integer && n.magnitude <= kInt64Max + (n.negative ? 1 : 0);
    case Member::group:
    case Member::owner:
      return in_range(n, std::numeric_limits<std::uint32_t>::max());
    case Member::inode:
    case Member::parent:
    case Member::size:
      return in_range(n, kInt64Max);
    case Member::mode:
      return in_range(n, 0777);
    default:
      return false;
  }
}

// A number number_fits has passed.
void store_number(LinesFrame& node, Member member, const Number& n) {
  switch (member) {
    case Member::atime:
    case Member::ctime:
    case Member::mtime:
      (member == Member::atime   ? node.values.atime
       : member == Member::ctime ? node.values.ctime
                                 : node.values.mtime) =
          static_cast<std::int64_t>(n.negative ? 0 - n.magnitude : n.magnitude);
      return;
    case Member::group:
    case Member::owner:
      (member == Member::owner ? node.values.owner : node.values.group) =
          static_cast<std::uint32_t>(n.magnitude);
      return;
    case Member::inode:
    case Member::parent:
    case Member::size:
      (member == Member::inode    ? node.values.inode
       : member == Member::parent ? node.values.parent
                                  : node.values.size) = n.magnitude;
      return;
    default:
      node.values.mode = static_cast<std::uint32_t>(n.magnitude);
      return;
  }
}

void begin_content(LinesHandler& h) { queue_content_start(*h.records); }

void end_content(LinesHandler& h) {
  flush_bytes(h);
  queue_content_end(*h.records);
}

void take_member_run(LinesHandler& h);

bool on_number(LinesHandler& h, const Number& n) {
  if (h.frames.empty()) return unexpected_value(h);
  LinesFrame& node = h.frames.back();
  if (node.slot == LinesSlot::content) {
    if (!in_range(n, 255)) return fail(h, std::string(kExpectedByte));
    return take_byte(h, static_cast<std::uint8_t>(n.magnitude));
  }
  if (node.slot != LinesSlot::value || !number_fits(node.member, n)) return unexpected_value(h);
  store_number(node, node.member, n);
  member_done(h);
  take_member_run(h);
  return true;
}

// A node with children is a directory, one with content a regular file;
// checked whichever of the two comes first.
std::optional<std::string> type_problem(bool has_children, bool content_array, bool typed,
                                        std::string_view type) {
  if (!typed) return std::nullopt;
  if (has_children && type != "directory") {
    return "expected type \"directory\" for a node with children, found " + quote_for_message(type);
  }
  if (content_array && type != "regular") {
    return "expected type \"regular\" for a node with content, found " + quote_for_message(type);
  }
  return std::nullopt;
}

bool type_fits(LinesHandler& h, const LinesFrame& node) {
  std::optional<std::string> problem =
      type_problem(node.values.has_children, node.values.content_array, node.typed, node.type);
  return !problem || fail(h, std::move(*problem));
}

// Frames are reused, so that their strings keep their room from node to
// node; only what a node always sets is cleared.
void push_frame(LinesHandler& h) {
  if (h.spare_frames.empty()) {
    h.frames.emplace_back();
    return;
  }
  LinesFrame& frame = h.frames.emplace_back(std::move(h.spare_frames.back()));
  h.spare_frames.pop_back();
  frame.seen = 0;
  frame.slot = LinesSlot::key;
  frame.typed = false;
  frame.values.content_array = false;
  frame.values.has_children = false;
  frame.name.clear();
  frame.type.clear();
}

void pop_frame(LinesHandler& h) {
  h.spare_frames.push_back(std::move(h.frames.back()));
  h.frames.pop_back();
}

bool finish_node(LinesHandler& h) {
  LinesFrame& node = h.frames.back();
  if (node.seen != kAllMembers) {
    for (int i = 0; i < kMemberCount; ++i) {
      auto member = static_cast<Member>(i);
      if ((node.seen & member_bit(member)) == 0) {
        return fail(
            h, "expected \"" + std::string(member_key(member)) + "\" before the end of the node");
      }
    }
  }
  queue_node(*h.records, node.values, node.name, node.type);
  pop_frame(h);
  // Stops the reader; the caller reports the spool's failure rather than an offset.
  return !queue_failed(*h.records);
}

// Room for a member run's content array; a longer one is left to the reader.
constexpr std::size_t kByteBuffer = std::size_t{1} << 16;

// The content array of a member run: its bytes taken at once, all of them
// or none (its text is left to the reader when it is long, or goes on past
// this chunk, or is anything but bytes).
const char* take_byte_array(LinesHandler& h, LinesFrame& node, const char* first) {
  std::uint8_t byte = 0;
  const char* at = read_first_byte(first, h.in->last, byte);
  if (at == nullptr) return nullptr;
  h.bytes[0] = byte;
  char* const resume = h.in->current;
  h.in->current = const_cast<char*>(at);
  std::size_t taken = 1 + take_byte_run(*h.in, h.bytes.get() + 1, kByteBuffer - 1);
  at = skip_json_space(h.in->current, h.in->last);
  h.in->current = resume;
  // A full buffer may not be the whole array.
  if (taken == kByteBuffer || at >= h.in->last || *at != ']') return nullptr;
  node.values.content_array = true;
  begin_content(h);
  h.bytes_used = taken;
  end_content(h);
  return at + 1;
}

// Takes the node's members that follow the value just read, while they are
// in the simple forms of member_text.h, in this chunk, and such that the
// handler would take them as they are, with the effects the reader's events
// would have. The reader then goes on from the first member that is not,
// which it reads and the handler judges as usual; it stops before the '}',
// which the reader takes as the end of the node.
void take_member_run(LinesHandler& h) {
  LinesFrame& node = h.frames.back();
  DocumentStream& in = *h.in;
  for (;;) {
    std::optional<MemberText> text;
    std::optional<Member> member;
    if (node.member != Member::type) {
      // Most often the next member in fsjson's order, in its compact layout.
      auto next = static_cast<Member>(static_cast<unsigned>(node.member) + 1);
      std::string_view key = kCompactKeys[static_cast<unsigned>(next)];
      if (in.last - in.current >= static_cast<std::ptrdiff_t>(key.size()) &&
          std::memcmp(in.current, key.data(), key.size()) == 0) {
        text.emplace();
        const char* value = skip_json_space(in.current + key.size(), in.last);
        if (!read_member_value(value, in.last, *text)) return;
        member = next;
      }
    }
    if (!text) {
      text = read_member_text(in.current, in.last);
      if (!text) return;
      member = key_member(text->key);
    }
    if (!member || (node.seen & member_bit(*member)) != 0) return;
    const char* end = text->end;
    switch (*member) {
      case Member::children:
        if (text->kind != ValueText::empty_array) return;
        break;
      case Member::content:
        if (text->kind == ValueText::null) break;
        if (text->kind != ValueText::empty_array && text->kind != ValueText::byte_array) return;
        if (node.values.has_children || type_problem(false, true, node.typed, node.type)) return;
        if (text->kind == ValueText::empty_array) {
          node.values.content_array = true;
          begin_content(h);
          end_content(h);
        } else {
          end = take_byte_array(h, node, end);
          if (end == nullptr) return;
        }
        break;
      case Member::name:
        if (text->kind != ValueText::string) return;
        if (h.frames.size() > 1 && name_problem(text->string)) return;
        node.name.assign(text->string);
        break;
      case Member::type:
        if (text->kind != ValueText::string ||
            type_problem(node.values.has_children, node.values.content_array, true, text->string)) {
          return;
        }
        node.type.assign(text->string);
        node.typed = true;
        break;
      default: {
        Number n{true, false, text->number};
        if (text->kind != ValueText::number || !number_fits(*member, n)) return;
        store_number(node, *member, n);
        break;
      }
    }
    node.seen = static_cast<std::uint16_t>(node.seen | member_bit(*member));
    node.member = *member;
    in.current = const_cast<char*>(end);
  }
}

}  // namespace

bool LinesHandler::Null() {
  if (!in_value_of(*this, Member::content)) return unexpected_value(*this);
  member_done(*this);
  take_member_run(*this);
  return true;
}

bool LinesHandler::Bool(bool /*value*/) { return unexpected_value(*this); }

bool LinesHandler::Int(int value) { return on_number(*this, signed_number(value)); }

bool LinesHandler::Uint(unsigned value) {
  if (!frames.empty() && frames.back().slot == LinesSlot::content && value <= 255) {
    return take_byte(*this, static_cast<std::uint8_t>(value));
  }
  return on_number(*this, {true, false, value});
}

bool LinesHandler::Int64(std::int64_t value) { return on_number(*this, signed_number(value)); }

bool LinesHandler::Uint64(std::uint64_t value) { return on_number(*this, {true, false, value}); }

bool LinesHandler::Double(double /*value*/) { return on_number(*this, {false, false, 0}); }

bool LinesHandler::RawNumber(const Ch* /*text*/, unsigned /*length*/, bool /*copy*/) {
  return on_number(*this, {false, false, 0});
}

bool LinesHandler::String(const Ch* text, unsigned length, bool /*copy*/) {
  if (length > kMaxString) return fail(*this, "expected a string of at most 65536 bytes");
  if (!in_value_of(*this, Member::name) && !in_value_of(*this, Member::type)) {
    return unexpected_value(*this);
  }
  LinesFrame& node = frames.back();
  if (node.member == Member::name) {
    node.name.assign(text, length);
    if (frames.size() > 1) {
      if (auto problem = name_problem(node.name)) return fail(*this, *problem);
    }
  } else {
    node.type.assign(text, length);
    node.typed = true;
    if (!type_fits(*this, node)) return false;
  }
  member_done(*this);
  take_member_run(*this);
  return true;
}

bool LinesHandler::StartObject() {
  if (frames.empty()) {
    push_frame(*this);
    return true;
  }
  if (frames.back().slot != LinesSlot::children) return unexpected_value(*this);
  if (frames.size() >= kMaxDepth) return fail(*this, "expected nodes nested at most 4096 deep");
  LinesFrame& parent = frames.back();
  if (parent.values.content_array) {
    return fail(*this, "expected \"children\": [] for a node with content");
  }
  if (!parent.values.has_children) {
    parent.values.has_children = true;
    parent.values.subtree = subtrees_started++;
    queue_subtree_start(*records);
    if (!type_fits(*this, parent)) return false;
  }
  push_frame(*this);
  return true;
}

bool LinesHandler::Key(const Ch* text, unsigned length, bool /*copy*/) {
  if (length > kMaxString) return fail(*this, "expected a string of at most 65536 bytes");
  std::string_view key(text, length);
  auto member = key_member(key);
  if (!member) {
    return fail(*this, "expected a member of a node, found " + quote_for_message(key));
  }
  LinesFrame& node = frames.back();
  if ((node.seen & member_bit(*member)) != 0) {
    return fail(*this, "expected each member once, found " + quote_for_message(key) + " again");
  }
  node.seen = static_cast<std::uint16_t>(node.seen | member_bit(*member));
  node.member = *member;
  node.slot = LinesSlot::value;
  return true;
}

bool LinesHandler::EndObject(unsigned /*members*/) { return finish_node(*this); }

bool LinesHandler::StartArray() {
  if (in_value_of(*this, Member::children)) {
    frames.back().slot = LinesSlot::children;
    return true;
  }
  if (!in_value_of(*this, Member::content)) return unexpected_value(*this);
  LinesFrame& node = frames.back();
  if (node.values.has_children) {
    return fail(*this, "expected \"content\": null for a node with children");
  }
  node.values.content_array = true;
  if (!type_fits(*this, node)) return false;
  node.slot = LinesSlot::content;
  begin_content(*this);
  return true;
}

bool LinesHandler::EndArray(unsigned /*elements*/) {
  LinesFrame& node = frames.back();
  if (node.slot == LinesSlot::content) end_content(*this);
  member_done(*this);
  return true;
}

LinesHandler make_lines_handler(DocumentStream& in, const LinesOptions& options,
                                const std::string& spool_directory) {
  LinesHandler handler;
  handler.in = &in;
  handler.options = options;
  handler.records = start_record_queue(options, spool_directory);
  handler.decoders = make_content_decoders(widest_decoder());
  handler.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kByteBuffer);
  return handler;
}
