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
#include "restore/sparse_write.h"

namespace {

constexpr std::size_t kContentBuffer = std::size_t{1} << 20;

bool fail(RestoreHandler& h, std::string message) {
  h.stop = {h.in->Tell(), std::move(message)};
  return false;
}

bool fail_errno(RestoreHandler& h, const std::string& doing, int error) {
  return fail(h, doing + ": " + std::strerror(error));
}

// A full buffer goes to the writer thread; the rest of a file is written at
// once, after what is in flight: most files are small, and handing each over
// would cost more than the write. A full buffer is handed over only once the
// file's next byte comes, so the last write of a file is always this one,
// which knows where the file ends.
bool flush_content(RestoreHandler& h, bool last) {
  int fd = h.frames.back().fd.fd;
  int error = 0;
  if (!last) {
    error = write_later(h.writes, fd, h.content, h.content_used);
  } else {
    error = wait_written(h.writes);
    if (error == 0) error = write_sparse(fd, h.content.get(), h.content_used, true);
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
  if (h.content_used == kContentBuffer && !flush_full(h)) return false;
  h.content[h.content_used++] = byte;
  if (!h.byte_runs) return true;
  // The reader goes on from where the parts stopped; a run that fills the
  // buffer goes on at the next byte.
  if (take_parted_run(h)) return true;
  h.content_used += take_byte_run_with(h.decoder, *h.in, h.content.get() + h.content_used,
                                       kContentBuffer - h.content_used);
  return true;
}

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
  while (named < level && !(*h.nodes)[named + 1].name.empty()) ++named;
  return named;
}

std::string path_down_to(const RestoreHandler& h, std::size_t levels) {
  std::string path = h.root_path;
  for (std::size_t i = 1; i <= levels; ++i) path += "/" + (*h.nodes)[i].name;
  return path;
}

// The node at `level` as a message names it: its path as far as it is known.
std::string shown_node(const RestoreHandler& h, std::size_t level) {
  std::size_t named = named_levels(h, level);
  if (named == level) return quote_for_message(path_down_to(h, level));
  const std::string& name = (*h.nodes)[level].name;
  std::string shown = name.empty() ? std::string("a node") : quote_for_message(name);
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
  // Before the open, so that the window never holds more than its size.
  if (level >= h.open_levels) h.frames[level - h.open_levels].fd = UniqueFd();
  int collisions = 0;
  for (;;) {
    std::string name;
    if (level == 0) {
      name = h.root_entry;
    } else if (final_name) {
      name = (*h.nodes)[level].name;
    } else {
      name = placeholder_name(h.frames[level - 1].next_placeholder++);
      if (contains_name((*h.nodes)[level - 1].child_names, name)) continue;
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
    return true;
  }
}

std::optional<std::string> skip_reason(const OpenNode& node) {
  if (node.type == "directory" || node.type == "fifo") return std::nullopt;
  if (node.type == "regular") {
    if (!node.content_array) return "regular file without content";
    return std::nullopt;
  }
  return "type " + quote_for_message(node.type) + " cannot be restored";
}

// One line of the list of nodes not restored, or not as in the document.
bool report(RestoreHandler& h, const OpenNode& node, const std::string& what) {
  h.skipped = true;
  if (h.report_fd < 0) return true;
  if (h.in->progress != nullptr) progress_erase(*h.in->progress);
  int error = write_all(h.report_fd, "fsjson-restore: node " + std::to_string(node.numbers.inode) +
                                         " " + quote_for_message(node.name) + " " + what + "\n");
  if (error == 0) return true;
  h.report_error = error;
  return fail_errno(h, "writing to standard error", error);
}

}  // namespace

bool RestoreHandler::begin_node(std::size_t /*level*/) {
  frames.emplace_back();
  return true;
}

bool RestoreHandler::first_child(std::size_t level) {
  return frames.back().entry || make_entry(*this, level, EntryKind::directory, false);
}

bool RestoreHandler::content_start(std::size_t /*level*/) { return true; }

bool RestoreHandler::content_byte(std::uint8_t byte) { return take_byte(*this, byte); }

bool RestoreHandler::content_end(std::size_t /*level*/) {
  // Content not yet written waits for the name, unless its file is made.
  return !frames.back().entry || content_used == 0 || flush_content(*this, true);
}

bool RestoreHandler::end_node(std::size_t level, const OpenNode& node) {
  RestoreHandler& h = *this;
  NodeFrame& made = frames.back();
  if (auto reason = skip_reason(node)) {
    if (level == 0) return fail(h, "root node not restored: " + *reason);
    if (!report(h, node, "skipped: " + *reason)) return false;
    h.frames.pop_back();
    return true;
  }
  if (!made.entry) {
    EntryKind kind = node.has_children          ? EntryKind::directory
                     : node.content_array       ? EntryKind::file
                     : node.type == "directory" ? EntryKind::directory
                                                : EntryKind::fifo;
    if (!make_entry(h, level, kind, true)) return false;
    if (kind == EntryKind::file && h.content_used != 0 && !flush_content(h, true)) return false;
  }
  // Before the node's own mode may shut this process out of it.
  int dirfd = parent_directory(h, level);
  if (dirfd < 0) return false;
  std::string shown = shown_node(h, level);
  if (level > 0 && made.entry_name != node.name) {
    int error = rename_entry(dirfd, made.entry_name, node.name);
    if (error != 0) return fail_errno(h, "creating " + shown, error);
  }
  // A file's times are set after the last of its content is written.
  if (made.entry == EntryKind::file) {
    if (int error = wait_written(h.writes)) return fail_errno(h, "writing " + shown, error);
  }
  EntryMetadata metadata{node.numbers.mode, node.numbers.atime, node.numbers.mtime, std::nullopt,
                         std::nullopt};
  if (h.owners) {
    metadata.owner = static_cast<uid_t>(node.numbers.owner);
    metadata.group = static_cast<gid_t>(node.numbers.group);
  }
  if (auto failure = finish_entry(made.fd.fd, metadata)) {
    return fail_errno(h, "setting the " + std::string(failure->step) + " of " + shown,
                      failure->error);
  }
  if (auto differences = metadata_not_kept(made.fd.fd, metadata)) {
    if (!report(h, node, "not restored as in the document: " + *differences)) return false;
  }
  if (int error = close_fd(made.fd)) return fail_errno(h, "writing " + shown, error);
  if (level == 0) h.root_done = true;
  h.frames.pop_back();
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
