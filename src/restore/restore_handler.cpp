#include "restore/restore_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "json/message_quote.h"
#include "json/text_sink.h"
#include "reading/byte_run.h"
#include "reading/parted_decode.h"
#include "restore/node_name.h"

namespace {

// Deeper than fsjson can go (a path holds at most 4096 bytes), and shallow
// enough that one open directory per level and the reader's recursion stay
// small.
constexpr std::size_t kMaxDepth = 4096;
constexpr std::size_t kContentBuffer = std::size_t{1} << 20;

constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool fail(RestoreHandler& h, std::string message) {
  h.stop = {h.in->Tell(), std::move(message)};
  return false;
}

bool fail_errno(RestoreHandler& h, const std::string& doing, int error) {
  return fail(h, doing + ": " + std::strerror(error));
}

bool unexpected_value(RestoreHandler& h) {
  if (h.frames.empty()) return fail(h, unexpected_value_text(ValuePlace::outside, Member::atime));
  const NodeFrame& node = h.frames.back();
  ValuePlace place = node.slot == NodeSlot::children  ? ValuePlace::children
                     : node.slot == NodeSlot::content ? ValuePlace::content
                                                      : ValuePlace::member;
  return fail(h, unexpected_value_text(place, node.member));
}

bool in_value_of(const RestoreHandler& h, Member member) {
  return !h.frames.empty() && h.frames.back().slot == NodeSlot::value &&
         h.frames.back().member == member;
}

void member_done(RestoreHandler& h) { h.frames.back().slot = NodeSlot::key; }

// A full buffer goes to the writer thread; the rest of a file is written at
// once, after what is in flight: most files are small, and handing each over
// would cost more than the write.
bool flush_content(RestoreHandler& h, bool last) {
  int fd = h.frames.back().fd.fd;
  int error = 0;
  if (!last) {
    error = write_later(h.writes, fd, h.content, h.content_used);
  } else {
    error = wait_written(h.writes);
    if (error == 0) {
      error = write_all(
          fd, std::string_view(reinterpret_cast<const char*>(h.content.get()), h.content_used));
    }
  }
  h.content_used = 0;
  return error == 0 || fail_errno(h, "writing a file", error);
}

bool make_entry(RestoreHandler& h, std::size_t level, EntryKind kind, bool final_name);

// A full buffer: the file is made now, under a placeholder, and the buffer
// handed over.
bool flush_full(RestoreHandler& h) {
  if (!h.frames.back().entry && !make_entry(h, h.frames.size() - 1, EntryKind::file, false)) {
    return false;
  }
  return flush_content(h, false);
}

// A long run decoded in parts by the decoding threads, each part into its
// own stretch of the buffer, then packed. False, with nothing taken, where
// there are no such threads or the buffer has no room for every part.
bool take_parted_run(RestoreHandler& h) {
  // Once the threads are known to be none, no round is planned again.
  if (!h.decoders || (h.decoders->started && !workers_running(h.decoders->threads)) ||
      h.in->last - h.in->current < static_cast<std::ptrdiff_t>(kPartedRun)) {
    return false;
  }
  PartedRound round;
  plan_parted_round(*h.decoders, *h.in, round);
  if (!workers_running(h.decoders->threads)) return false;
  std::size_t at = h.content_used;
  for (std::size_t i = 0; i < round.count; ++i) {
    round.outs[i] = h.content.get() + at;
    at += round.rooms[i];
  }
  if (at > kContentBuffer) return false;
  run_parted_round(*h.decoders, *h.in, round);
  for (std::size_t i = 0; i < round.used; ++i) {
    std::memmove(h.content.get() + h.content_used, round.outs[i], round.taken[i]);
    h.content_used += round.taken[i];
  }
  return true;
}

bool take_byte(RestoreHandler& h, std::uint8_t byte) {
  h.content[h.content_used++] = byte;
  if (!h.byte_runs) return h.content_used < kContentBuffer || flush_full(h);
  for (;;) {
    if (h.content_used == kContentBuffer && !flush_full(h)) return false;
    // The reader goes on from where the parts stopped.
    if (take_parted_run(h)) return h.content_used < kContentBuffer || flush_full(h);
    h.content_used += take_byte_run_with(h.decoder, *h.in, h.content.get() + h.content_used,
                                         kContentBuffer - h.content_used);
    if (h.content_used < kContentBuffer) return true;
  }
}

bool on_number(RestoreHandler& h, const Number& n) {
  if (h.frames.empty()) return unexpected_value(h);
  NodeFrame& node = h.frames.back();
  if (node.slot == NodeSlot::content) {
    if (!in_range(n, 255)) return fail(h, std::string(kExpectedByte));
    return take_byte(h, static_cast<std::uint8_t>(n.magnitude));
  }
  if (node.slot != NodeSlot::value) return unexpected_value(h);
  switch (node.member) {
    case Member::atime:
    case Member::ctime:
    case Member::mtime: {
      bool fits = n.integer && n.magnitude <= kInt64Max + (n.negative ? 1 : 0);
      if (!fits) return unexpected_value(h);
      auto value = static_cast<std::int64_t>(n.negative ? 0 - n.magnitude : n.magnitude);
      if (node.member == Member::atime) node.atime = value;
      if (node.member == Member::mtime) node.mtime = value;
      break;
    }
    case Member::group:
    case Member::owner:
      if (!in_range(n, std::numeric_limits<std::uint32_t>::max())) return unexpected_value(h);
      (node.member == Member::owner ? node.owner : node.group) =
          static_cast<std::uint32_t>(n.magnitude);
      break;
    case Member::inode:
    case Member::parent:
    case Member::size:
      if (!in_range(n, kInt64Max)) return unexpected_value(h);
      if (node.member == Member::inode) node.inode = static_cast<std::int64_t>(n.magnitude);
      break;
    case Member::mode:
      if (!in_range(n, 0777)) return unexpected_value(h);
      node.mode = static_cast<std::uint32_t>(n.magnitude);
      break;
    default:
      return unexpected_value(h);
  }
  member_done(h);
  return true;
}

// Open directories kept at once, the deepest ones: a tree may be 4096
// levels deep under a descriptor limit of 64.
constexpr std::size_t kOpenLevels = 32;

int directory_of(const RestoreHandler& h, std::size_t level) {
  return level == 0 ? h.parent_fd : h.frames[level - 1].fd.fd;
}

std::string_view kind_noun(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory:
      return "a directory";
    case EntryKind::file:
      return "a file";
    case EntryKind::fifo:
      return "a FIFO";
  }
  return "";
}

// The names of the levels from 1 to `level` that have been read, from the
// top down (a directory's name comes after its children).
std::size_t named_levels(const RestoreHandler& h, std::size_t level) {
  std::size_t named = 0;
  while (named < level && !h.frames[named + 1].name.empty()) ++named;
  return named;
}

std::string path_down_to(const RestoreHandler& h, std::size_t levels) {
  std::string path = h.root_path;
  for (std::size_t i = 1; i <= levels; ++i) path += "/" + h.frames[i].name;
  return path;
}

// The node at `level` as a message names it: its path as far as it is known.
std::string shown_node(const RestoreHandler& h, std::size_t level) {
  std::size_t named = named_levels(h, level);
  if (named == level) return quote_for_message(path_down_to(h, level));
  std::string shown = h.frames[level].name.empty() ? std::string("a node")
                                                   : quote_for_message(h.frames[level].name);
  return shown + " under " + quote_for_message(path_down_to(h, named));
}

// What make_entry was making, for its messages.
std::string shown_new_entry(const RestoreHandler& h, std::size_t level, EntryKind kind,
                            bool final_name) {
  if (level == 0 || final_name) return shown_node(h, level);
  return std::string(kind_noun(kind)) + " under " +
         quote_for_message(path_down_to(h, named_levels(h, level - 1)));
}

// The directory the node at `level` is in, open again through the node's
// own ".." when the window of open levels closed it.
int parent_directory(RestoreHandler& h, std::size_t level) {
  if (level == 0) return h.parent_fd;
  NodeFrame& parent = h.frames[level - 1];
  if (parent.fd.fd >= 0) return parent.fd.fd;
  CreatedEntry opened =
      reopen_directory(h.frames[level].fd.fd, "..", parent.device, parent.entry_inode);
  if (opened.replaced) {
    fail(h, "opening the directory of " + shown_node(h, level) +
                " again: it was replaced by something else");
    return -1;
  }
  if (opened.error != 0) {
    fail_errno(h, "opening the directory of " + shown_node(h, level) + " again", opened.error);
    return -1;
  }
  parent.fd = std::move(opened.fd);
  return parent.fd.fd;
}

// Makes the entry of the node at `level`. The root's is named for the
// destination, in the private staging directory; a child whose name is known
// (`final_name`) gets it at once; any other child the next placeholder no
// sibling has, the search going on from where the last one ended.
bool make_entry(RestoreHandler& h, std::size_t level, EntryKind kind, bool final_name) {
  int dirfd = directory_of(h, level);
  NodeFrame& node = h.frames[level];
  bool named = level == 0 || final_name;
  int collisions = 0;
  for (;;) {
    std::string name;
    if (level == 0) {
      name = h.root_entry;
    } else if (final_name) {
      name = node.name;
    } else {
      NodeFrame& parent = h.frames[level - 1];
      name = placeholder_name(parent.next_placeholder++);
      if (parent.child_names.contains(name)) continue;
    }
    CreatedEntry created = create_entry(dirfd, name, kind);
    if (created.error == EEXIST && !created.replaced && !named && ++collisions < 100) continue;
    if (created.replaced) {
      return fail(h, "creating " + shown_new_entry(h, level, kind, final_name) +
                         ": the new entry was replaced by something else");
    }
    if (created.error != 0) {
      return fail_errno(h, "creating " + shown_new_entry(h, level, kind, final_name),
                        created.error);
    }
    if (level == 0) h.root_identity = std::pair{created.device, created.inode};
    node.entry = kind;
    node.entry_name = name;
    node.fd = std::move(created.fd);
    node.device = created.device;
    node.entry_inode = created.inode;
    if (level >= kOpenLevels) h.frames[level - kOpenLevels].fd = UniqueFd();
    return true;
  }
}

// A node with children is a directory, one with content a regular file;
// checked whichever of the two comes first.
bool type_fits(RestoreHandler& h, const NodeFrame& node) {
  if (!node.typed || !node.kind) return true;
  if (node.kind == EntryKind::directory && node.type != "directory") {
    return fail(h, "expected type \"directory\" for a node with children, found " +
                       quote_for_message(node.type));
  }
  if (node.kind == EntryKind::file && node.type != "regular") {
    return fail(h, "expected type \"regular\" for a node with content, found " +
                       quote_for_message(node.type));
  }
  return true;
}

// A child's name must make one new entry of its directory.
bool name_fits(RestoreHandler& h, const std::string& name) {
  std::size_t level = h.frames.size() - 1;
  if (level == 0) return true;
  if (auto problem = name_problem(name)) return fail(h, *problem);
  if (!h.frames[level - 1].child_names.insert(name).second) {
    return fail(
        h, "expected names unique within a directory, found " + quote_for_message(name) + " again");
  }
  return true;
}

std::optional<std::string> skip_reason(const NodeFrame& node) {
  if (node.type == "directory" || node.type == "fifo") return std::nullopt;
  if (node.type == "regular") {
    if (node.content_null) return "regular file without content";
    return std::nullopt;
  }
  return "type " + quote_for_message(node.type) + " cannot be restored";
}

// One line of the list of nodes not restored, or not as in the document.
bool report(RestoreHandler& h, const NodeFrame& node, const std::string& what) {
  h.skipped = true;
  if (h.report_fd < 0) return true;
  if (h.in->progress != nullptr) progress_erase(*h.in->progress);
  int error = write_all(h.report_fd, "fsjson-restore: node " + std::to_string(node.inode) + " " +
                                         quote_for_message(node.name) + " " + what + "\n");
  if (error == 0) return true;
  h.report_error = error;
  return fail_errno(h, "writing to standard error", error);
}

bool finish_node(RestoreHandler& h) {
  std::size_t level = h.frames.size() - 1;
  NodeFrame& node = h.frames.back();
  if (node.seen != kAllMembers) {
    for (int i = 0; i < kMemberCount; ++i) {
      auto member = static_cast<Member>(i);
      if ((node.seen & member_bit(member)) == 0) {
        return fail(
            h, "expected \"" + std::string(member_key(member)) + "\" before the end of the node");
      }
    }
  }
  if (auto reason = skip_reason(node)) {
    if (level == 0) return fail(h, "root node not restored: " + *reason);
    if (!report(h, node, "skipped: " + *reason)) return false;
    h.frames.pop_back();
    return true;
  }
  if (!node.entry) {
    EntryKind kind =
        node.kind.value_or(node.type == "directory" ? EntryKind::directory : EntryKind::fifo);
    if (!make_entry(h, level, kind, true)) return false;
    if (kind == EntryKind::file && h.content_used != 0 && !flush_content(h, true)) return false;
  }
  // Before the node's own mode may shut this process out of it.
  int dirfd = parent_directory(h, level);
  if (dirfd < 0) return false;
  std::string shown = shown_node(h, level);
  if (level > 0 && node.entry_name != node.name) {
    int error = rename_entry(dirfd, node.entry_name, node.name);
    if (error != 0) return fail_errno(h, "creating " + shown, error);
  }
  // A file's times are set after the last of its content is written.
  if (node.entry == EntryKind::file) {
    if (int error = wait_written(h.writes)) return fail_errno(h, "writing " + shown, error);
  }
  EntryMetadata metadata{node.mode, node.atime, node.mtime, std::nullopt, std::nullopt};
  if (h.owners) {
    metadata.owner = static_cast<uid_t>(node.owner);
    metadata.group = static_cast<gid_t>(node.group);
  }
  if (auto failure = finish_entry(node.fd.fd, metadata)) {
    return fail_errno(h, "setting the " + std::string(failure->step) + " of " + shown,
                      failure->error);
  }
  if (auto differences = metadata_not_kept(node.fd.fd, metadata)) {
    if (!report(h, node, "not restored as in the document: " + *differences)) return false;
  }
  if (int error = close_fd(node.fd)) return fail_errno(h, "writing " + shown, error);
  if (level == 0) h.root_done = true;
  h.frames.pop_back();
  return true;
}

}  // namespace

bool RestoreHandler::Null() {
  if (!in_value_of(*this, Member::content)) return unexpected_value(*this);
  frames.back().content_null = true;
  member_done(*this);
  return true;
}

bool RestoreHandler::Bool(bool /*value*/) { return unexpected_value(*this); }

bool RestoreHandler::Int(int value) { return on_number(*this, signed_number(value)); }

bool RestoreHandler::Uint(unsigned value) {
  // The common case by far: one byte of a file's content.
  if (!frames.empty() && frames.back().slot == NodeSlot::content && value <= 255) {
    return take_byte(*this, static_cast<std::uint8_t>(value));
  }
  return on_number(*this, {true, false, value});
}

bool RestoreHandler::Int64(std::int64_t value) { return on_number(*this, signed_number(value)); }

bool RestoreHandler::Uint64(std::uint64_t value) { return on_number(*this, {true, false, value}); }

bool RestoreHandler::Double(double /*value*/) { return on_number(*this, {false, false, 0}); }

bool RestoreHandler::RawNumber(const Ch* /*text*/, unsigned /*length*/, bool /*copy*/) {
  return on_number(*this, {false, false, 0});
}

bool RestoreHandler::String(const Ch* text, unsigned length, bool /*copy*/) {
  if (length > kMaxString) return fail(*this, "expected a string of at most 65536 bytes");
  if (!in_value_of(*this, Member::name) && !in_value_of(*this, Member::type)) {
    return unexpected_value(*this);
  }
  NodeFrame& node = frames.back();
  if (node.member == Member::name) {
    node.name.assign(text, length);
    if (!name_fits(*this, node.name)) return false;
  } else {
    node.type.assign(text, length);
    node.typed = true;
    if (!type_fits(*this, node)) return false;
  }
  member_done(*this);
  return true;
}

bool RestoreHandler::StartObject() {
  if (frames.empty()) {
    frames.emplace_back();
    return true;
  }
  if (frames.back().slot != NodeSlot::children) return unexpected_value(*this);
  if (frames.size() >= kMaxDepth) return fail(*this, "expected nodes nested at most 4096 deep");
  std::size_t level = frames.size() - 1;
  if (frames.back().kind == EntryKind::file) {
    return fail(*this, "expected \"children\": [] for a node with content");
  }
  if (!frames.back().entry) {
    frames.back().kind = EntryKind::directory;
    if (!make_entry(*this, level, EntryKind::directory, false)) return false;
    if (!type_fits(*this, frames.back())) return false;
  }
  frames.emplace_back();
  return true;
}

bool RestoreHandler::Key(const Ch* text, unsigned length, bool /*copy*/) {
  if (length > kMaxString) return fail(*this, "expected a string of at most 65536 bytes");
  std::string_view key(text, length);
  auto member = member_from_key(key);
  if (!member) {
    return fail(*this, "expected a member of a node, found " + quote_for_message(key));
  }
  NodeFrame& node = frames.back();
  if ((node.seen & member_bit(*member)) != 0) {
    return fail(*this, "expected each member once, found " + quote_for_message(key) + " again");
  }
  node.seen = static_cast<std::uint16_t>(node.seen | member_bit(*member));
  node.member = *member;
  node.slot = NodeSlot::value;
  return true;
}

bool RestoreHandler::EndObject(unsigned /*members*/) { return finish_node(*this); }

bool RestoreHandler::StartArray() {
  if (in_value_of(*this, Member::children)) {
    frames.back().slot = NodeSlot::children;
    return true;
  }
  if (!in_value_of(*this, Member::content)) return unexpected_value(*this);
  NodeFrame& node = frames.back();
  if (node.kind == EntryKind::directory) {
    return fail(*this, "expected \"content\": null for a node with children");
  }
  node.kind = EntryKind::file;
  if (!type_fits(*this, node)) return false;
  node.slot = NodeSlot::content;
  return true;
}

bool RestoreHandler::EndArray(unsigned /*elements*/) {
  // Elements taken in runs never reach the reader, so its count is not the
  // content's length; nothing here needs it.
  NodeFrame& node = frames.back();
  // Content not yet written waits for the name, unless its file is made.
  if (node.slot == NodeSlot::content && node.entry && content_used != 0 &&
      !flush_content(*this, true)) {
    return false;
  }
  member_done(*this);
  return true;
}

void start_restore_handler(RestoreHandler& handler, DocumentStream& in, int parent_fd,
                           std::string root_path) {
  handler.in = &in;
  handler.parent_fd = parent_fd;
  handler.root_path = std::move(root_path);
  handler.content = std::make_unique_for_overwrite<std::uint8_t[]>(kContentBuffer);
  start_write_behind(handler.writes, kContentBuffer);
}
