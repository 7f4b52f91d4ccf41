#include "tree_lines/tree_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "content/checked_read.h"
#include "content/file_digest.h"
#include "content/sha256.h"
#include "document/file_type.h"
#include "json/message_quote.h"
#include "line_format/digest_text.h"
#include "line_format/line_members.h"
#include "line_format/line_string.h"
#include "tree_lines/tree_digests.h"
#include "walk/file_status.h"
#include "walk/run_plan.h"
#include "walk/tree_cursor.h"

namespace {

struct TreeLinesWalk {
  const FileTree& tree;
  const TreeLinesOptions& options;
  DescriptorCache& cache;
  TextSink& out;
  DescriptorDirectory descriptors{};
  std::optional<DigestReader> reader{};  // the writer's, when it digests itself
  ContentBuffer buffer{};                // with --content
  TreeDigestPool ahead{};                // digests taken ahead, with more than one thread
  bool ahead_wanted = false;             // and not started yet
  std::string path{};                    // of the node last reached, escaped, as the line has it
  // Where the path of each directory entered ends in `path`.
  std::vector<std::size_t> ends{};
  std::string name{};
  std::string target{};          // of the link last reached, escaped
  std::size_t next_warning = 0;  // the first of the scan's warnings not yet written
  std::string before{};
  std::string after{};
  std::string content_text{};
  std::uint64_t nodes = 0;
  std::vector<ScanNotice> notices{};  // a window's, at the node being written
};

std::string node_path(const TreeLinesWalk& walk, const TreeCursor& at) {
  return path_in_tree(walk.tree, at.directory, at.node);
}

void warn_path(TreeLinesWalk& walk, const std::string& path, std::string_view what) {
  if (walk.options.warning_fd < 0) return;
  sink_flush(walk.out);
  if (walk.options.progress != nullptr) progress_erase(*walk.options.progress);
  (void)write_all(walk.options.warning_fd,
                  "fsjson-lines: " + quote_for_message(path) + ": " + std::string(what) + "\n");
}

void warn(TreeLinesWalk& walk, const TreeCursor& at, std::string_view what) {
  warn_path(walk, node_path(walk, at), what);
}

void warn_scan_fault(TreeLinesWalk& walk, const ScanWarning& warning) {
  warn_path(walk, warning.path, std::strerror(warning.error));
}

// The scan's warnings that name the node just written, which come next in
// their pre-order. A path is made only for a node whose name ends the next
// warning's.
void warn_scan_faults(TreeLinesWalk& walk, const TreeCursor& at) {
  const std::vector<ScanWarning>* warnings = walk.options.scan_warnings;
  if (warnings == nullptr) return;
  while (walk.next_warning < warnings->size()) {
    const ScanWarning& warning = (*warnings)[walk.next_warning];
    if (at.directory != nullptr && !warning.path.ends_with(at.node->name)) return;
    if (warning.path != node_path(walk, at)) return;
    warn_scan_fault(walk, warning);
    ++walk.next_warning;
  }
}

// The directory holding the cursor's node, pinned, or AT_FDCWD for the
// root; nullopt when it can no longer be reached (its files are gone).
struct ReachedDirectory {
  std::optional<PinnedDirectory> pinned;
  int fd = AT_FDCWD;
  const char* name = nullptr;
};

bool reach(TreeLinesWalk& walk, const TreeCursor& at, ReachedDirectory& reached) {
  reached.name = at.directory == nullptr ? walk.tree.path.c_str() : at.node->name.c_str();
  if (at.directory == nullptr) return true;
  reached.pinned.emplace(walk.cache, at.directory);
  reached.fd = reached.pinned->fd;
  if (reached.fd >= 0) return true;
  int error = errno;
  if (is_resource_error(error)) {
    throw_file_error("open", path_in_tree(walk.tree, at.directory), error);
  }
  return false;
}

// The writer's reader, made at the first file it digests: a digest the
// scan took or the caller knows needs none.
DigestReader& make_reader(TreeLinesWalk& walk) {
  if (!walk.reader) walk.reader.emplace(make_digest_reader(sha256_algorithm()));
  return *walk.reader;
}

// What the scan's own reading of the file said, as if it were read now (the
// digest it took, or that of the bytes it kept); false when it did not read
// it.
bool early_digest(TreeLinesWalk& walk, const TreeCursor& at, FileDigest& digest) {
  if (auto taken = ::early_digest(at.directory, *at.node)) {
    digest.regular = true;
    digest.status = {};
    digest.value.emplace();
    std::copy(taken->begin(), taken->end(), digest.value->begin());
    return true;
  }
  if (auto early = early_content(at.directory, *at.node)) {
    digest.regular = true;
    digest.status = {};
    digest.value = digest_bytes(make_reader(walk), *early);
    return true;
  }
  int error = at.node->early_error;
  if (error == 0) return false;
  if (error == TreeNode::kChangedAsRead) {
    digest.changed = true;
  } else if (is_resource_error(error)) {
    throw_file_error("open", node_path(walk, at), error);
  } else {
    digest.read_error = error;
  }
  return true;
}

// Digests the file the cursor stands on on the writer's thread.
FileDigest digest_here(TreeLinesWalk& walk, const TreeCursor& at) {
  FileDigest digest;
  if (early_digest(walk, at, digest)) return digest;
  make_reader(walk);
  ReachedDirectory reached;
  if (!reach(walk, at, reached)) return digest;
  digest = digest_regular_file(reached.fd, reached.name, *walk.reader, walk.descriptors,
                               !walk.tree.physical);
  if (digest.error != 0) throw_file_error("open", node_path(walk, at), digest.error);
  return digest;
}

// The digest of a file the scan did not digest.
FileDigest digest_of(TreeLinesWalk& walk, const TreeCursor& at) {
  if (!walk.ahead) {
    // The workers start at the first file the scan left to be read, this
    // one: with the digests known, the writer may meet none.
    if (!walk.ahead_wanted) return digest_here(walk, at);
    walk.ahead_wanted = false;
    const TreeLinesOptions& options = walk.options;
    walk.ahead = start_tree_digests(walk.tree, options.window, walk.cache, walk.descriptors,
                                    options.threads, options.read_ahead_budget, sha256_algorithm(),
                                    options.known_digests, &at);
  }
  ClaimedDigest file = claim_digest(*walk.ahead);
  if (file.reach_error != 0) {
    throw_file_error("open", path_in_tree(walk.tree, at.directory), file.reach_error);
  }
  if (file.error != 0) throw_file_error("open", node_path(walk, at), file.error);
  FileDigest digest = file.digest == nullptr ? digest_here(walk, at) : *file.digest;
  release_digest(*walk.ahead);
  return digest;
}

// A physical line's mode has the special bits too; any other has the
// document's, so that it is the line of the tree's document.
NodeNumbers numbers_of(const Metadata& meta, const TreeCursor& at, bool physical) {
  NodeNumbers numbers;
  numbers.atime = meta.atime;
  numbers.ctime = meta.ctime;
  numbers.mtime = meta.mtime;
  numbers.inode = at.sequence;
  numbers.parent = at.parent;
  numbers.size = static_cast<std::uint64_t>(std::max<std::int64_t>(meta.size, 0));
  numbers.mode = physical ? meta.mode : meta.mode & kPermissionBits;
  numbers.owner = meta.owner;
  numbers.group = meta.group;
  return numbers;
}

// `read`, when not null, is the status of the descriptor the file was read
// through, which the line describes.
void write_members(TreeLinesWalk& walk, const TreeCursor& at, const Metadata& meta,
                   LineContent content, std::string_view digest,
                   const struct stat* read = nullptr) {
  const PhysicalFacts* facts = physical_facts(walk.tree, at.directory, *at.node);
  PhysicalMembers physical;
  if (facts != nullptr) {
    physical.device = read != nullptr ? read->st_dev : facts->device;
    physical.file_inode = read != nullptr ? read->st_ino : facts->inode;
    physical.links = read != nullptr ? read->st_nlink : facts->links;
    physical.mtime_ns =
        read != nullptr ? static_cast<std::uint32_t>(read->st_mtim.tv_nsec) : facts->mtime_ns;
    physical.ctime_ns =
        read != nullptr ? static_cast<std::uint32_t>(read->st_ctim.tv_nsec) : facts->ctime_ns;
    physical.run_start = walk.options.run_start;
    physical.link = at.node->type == std::filesystem::file_type::symlink;
    if (physical.link) {
      walk.target.clear();
      append_line_string(walk.target, link_target(walk.tree, at.directory, *at.node));
      physical.escaped_target = walk.target;
    }
  }
  format_line_members(walk.options.lines, numbers_of(meta, at, walk.tree.physical), content, digest,
                      walk.name, file_type_to_string(at.node->type), walk.before, walk.after,
                      facts != nullptr ? &physical : nullptr);
}

// The root's relative path is ".".
std::string_view line_path(const TreeLinesWalk& walk) {
  return walk.path.empty() && walk.options.lines.relative ? std::string_view(".") : walk.path;
}

void write_line_start(TreeLinesWalk& walk) {
  sink_append(walk.out, "{\"path\":\"");
  sink_append(walk.out, line_path(walk));
  sink_append(walk.out, "\",");
  sink_append(walk.out, walk.before);
}

void write_line_end(TreeLinesWalk& walk) {
  sink_append(walk.out, walk.after);
  sink_maybe_drain(walk.out);
}

void write_content_text(TreeLinesWalk& walk, std::span<const std::uint8_t> bytes, bool& first) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::size_t n = std::min(kPiece, bytes.size() - at);
    sink_append(walk.out, format_content_bytes(walk.content_text, bytes.data() + at, n, first));
    sink_maybe_drain(walk.out);
  }
}

struct LinesStream {
  TreeLinesWalk& walk;
  bool first = true;
};

void stream_data(void* context, std::span<const std::uint8_t> bytes) {
  auto& stream = *static_cast<LinesStream*>(context);
  write_content_text(stream.walk, bytes, stream.first);
}

void stream_zeros(void* context, std::int64_t count) {
  static constexpr std::array<std::uint8_t, std::size_t{16} << 10> kZeros{};
  auto& stream = *static_cast<LinesStream*>(context);
  for (; count > 0; count -= static_cast<std::int64_t>(kZeros.size())) {
    auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, kZeros.size()));
    write_content_text(stream.walk, {kZeros.data(), piece}, stream.first);
  }
}

// A file too large to hold whole, with --content: read and written a
// stretch at a time; one that changes meanwhile keeps what was read, its
// size the bytes written, with a warning, as the document has it.
void write_streamed(TreeLinesWalk& walk, const TreeCursor& at, FileContent& content) {
  UniqueFd file = std::move(content.stream);
  const struct stat before = content.status;
  Metadata meta = metadata_of(before);
  write_members(walk, at, meta, LineContent::array, {}, &before);
  write_line_start(walk);
  sink_append(walk.out, "[");
  auto stretch = std::max<std::size_t>(walk.options.whole_file, 1);
  // One byte more, which the last stretch asks for: the file grew.
  if (!reserve_content(walk.buffer, static_cast<std::int64_t>(stretch) + 1)) {
    throw_file_error("read", node_path(walk, at), ENOMEM);
  }
  LinesStream stream{walk};
  ReadPass pass;
  pass.fd = file.fd;
  pass.end = content.stream_end;
  pass.buffer = walk.buffer.data.get();
  pass.stretch = stretch;
  pass.sink = {stream_data, stream_zeros, nullptr, &stream};
  StreamedRead read = read_streamed(pass, before);
  if (read.resource_error != 0) throw_file_error("read", node_path(walk, at), read.resource_error);
  sink_append(walk.out, "]");
  std::int64_t atime = meta.atime;
  meta = metadata_of(read.after);
  meta.atime = atime;
  if (read.changed || read.error != 0) meta.size = read.reached;
  write_members(walk, at, meta, LineContent::array, {}, &read.after);
  write_line_end(walk);
  if (read.error != 0) {
    warn(walk, at, std::string(std::strerror(read.error)) + ", content cut short");
  } else if (read.changed) {
    warn(walk, at, "file changed as we read it");
  }
}

// A regular file's metadata: that of the status its content was read with
// here (`read`), else the scan's; and the warnings its reading gave.
Metadata read_metadata(TreeLinesWalk& walk, const TreeCursor& at, const struct stat* read,
                       bool changed, int read_error) {
  if (changed) warn(walk, at, "file changed as we read it");
  if (read_error != 0) {
    warn(walk, at, std::string(std::strerror(read_error)) + ", content not read");
  }
  return read != nullptr ? metadata_of(*read) : at.node->meta;
}

// With --content: the file's bytes, read by the writer as the document's
// writer on one thread reads them.
void write_content_line(TreeLinesWalk& walk, const TreeCursor& at) {
  FileContent content;
  ReachedDirectory reached;
  if (auto early = early_content(at.directory, *at.node)) {
    content.regular = true;
    content.bytes = *early;
  } else if (int error = at.node->early_error; error != 0) {
    if (is_resource_error(error)) throw_file_error("open", node_path(walk, at), error);
    content.changed = error == TreeNode::kChangedAsRead;
    content.read_error = content.changed ? 0 : error;
  } else if (reach(walk, at, reached)) {
    ReadOptions options;
    // In a tree scanned without following links, a file swapped for a link
    // is not followed either.
    options.follow_links = !walk.tree.physical;
    options.stream_from = static_cast<std::int64_t>(
        std::min<std::size_t>(walk.options.whole_file, static_cast<std::size_t>(kNoReadLimit)));
    content = read_regular_file(reached.fd, reached.name, walk.buffer, walk.descriptors, options);
    if (content.error != 0) throw_file_error("open", node_path(walk, at), content.error);
    if (content.stream.fd >= 0) {
      write_streamed(walk, at, content);
      return;
    }
  }
  const struct stat* read =
      content.regular && !early_content(at.directory, *at.node) ? &content.status : nullptr;
  Metadata meta = read_metadata(walk, at, read, content.changed, content.read_error);
  bool bytes = content.regular && content.bytes.has_value();
  write_members(walk, at, meta, bytes ? LineContent::array : LineContent::null, {}, read);
  write_line_start(walk);
  if (bytes) {
    sink_append(walk.out, "[");
    bool first = true;
    write_content_text(walk, *content.bytes, first);
    sink_append(walk.out, "]");
  }
  write_line_end(walk);
}

// The digest the caller knows for the file as the scan found it, if any.
bool known_digest(const TreeLinesWalk& walk, const TreeCursor& at, FileDigest& digest) {
  DigestValue value{};
  if (!find_known_digest(walk.options.known_digests, walk.tree, at.directory, *at.node, value)) {
    return false;
  }
  digest.regular = true;
  digest.value = value;
  return true;
}

void write_digest_line(TreeLinesWalk& walk, const TreeCursor& at) {
  std::array<char, 2 * kDigestBytes> hex{};
  bool known = false;
  const Metadata* meta = &at.node->meta;
  const struct stat* read = nullptr;
  FileDigest digest;
  Metadata read_meta;
  if (auto taken = ::early_digest(at.directory, *at.node)) {
    // Most often the scan took the digest: its bytes and the scan's status,
    // written as they are.
    hex = digest_hex(*taken);
    known = true;
  } else {
    // A known digest is left out of the digests taken ahead as well.
    bool reused = known_digest(walk, at, digest);
    if (!reused) digest = digest_of(walk, at);
    // The status of a read the scan made is the scan's, and so is that of a
    // file not read.
    if (digest.regular && !reused && !early_content(at.directory, *at.node)) {
      read = &digest.status;
    }
    read_meta = read_metadata(walk, at, read, digest.changed, digest.read_error);
    meta = &read_meta;
    known = digest.regular && digest.value.has_value();
    if (known) hex = digest_hex(*digest.value);
  }
  write_members(walk, at, *meta, known ? LineContent::digest : LineContent::null,
                known ? std::string_view(hex.data(), hex.size()) : "", read);
  write_line_start(walk);
  write_line_end(walk);
}

// Sets the path to the cursor's node's, and its escaped name. Relative
// paths start below the root, whose own is ".".
void enter_path(TreeLinesWalk& walk, const TreeCursor& at) {
  walk.name.clear();
  append_line_string(walk.name, at.node->name);
  walk.ends.resize(at.depth);
  walk.path.resize(at.depth == 0 ? 0 : walk.ends.back());
  if (!walk.options.lines.relative) {
    if (at.depth != 0) walk.path += '/';
    walk.path += walk.name;
  } else if (at.depth != 0) {
    if (at.depth != 1) walk.path += '/';
    walk.path += walk.name;
  }
  if (at.descend) walk.ends.push_back(walk.path.size());
}

// What a window's scan met at the cursor's node: written after its line,
// or thrown when it ends the lines (before the line, when the node could
// not be examined).
void take_notices(TreeLinesWalk& walk, const TreeCursor& at, bool before) {
  ScanWindow* window = walk.options.window;
  if (window == nullptr) return;
  if (before) {
    walk.notices.clear();
    if (!window_has_notices(*window)) return;
    std::size_t position = at.directory == nullptr
                               ? 0
                               : static_cast<std::size_t>(at.node - at.directory->entries.data());
    take_window_notices(*window, at.directory, position, walk.notices);
  }
  for (const ScanNotice& notice : walk.notices) {
    if (notice.before != before) continue;
    if (notice.ends) throw_file_error("scan", notice.path, notice.error);
    warn_path(walk, notice.path,
              notice.error == 0 ? "directory cycle, not descended" : std::strerror(notice.error));
  }
}

void write_line(TreeLinesWalk& walk, const TreeCursor& at) {
  take_notices(walk, at, true);
  enter_path(walk, at);
  if (ProgressLine* progress = walk.options.progress; progress != nullptr && progress->fd >= 0) {
    progress_advance(*progress, ++walk.nodes);
  }
  const LinesOptions& options = walk.options.lines;
  if (at.node->type != std::filesystem::file_type::regular || !options.digest) {
    write_members(walk, at, at.node->meta,
                  options.digest ? LineContent::null : LineContent::omitted, {});
    write_line_start(walk);
    write_line_end(walk);
  } else if (options.content) {
    write_content_line(walk, at);
  } else {
    write_digest_line(walk, at);
  }
  warn_scan_faults(walk, at);
  take_notices(walk, at, false);
}

}  // namespace

void write_tree_lines(TextSink& out, const FileTree& tree, const TreeLinesOptions& options) {
  std::optional<DescriptorCache> own;
  DescriptorCache* cache = options.cache;
  if (cache == nullptr) cache = &own.emplace(tree.path, plan_run().cache_capacity);
  TreeLinesWalk walk{tree, options, *cache, out};
  // Digests only are read ahead: with --content the writer reads each file
  // itself, as the document's writer on one thread does. A worker for every
  // CPU, from the first file the scan left to be read on: the writer only
  // formats lines, and mostly waits for digests.
  walk.ahead_wanted = options.threads > 1 && options.lines.digest && !options.lines.content;
  TreeCursor cursor = make_cursor(tree, options.window);
  for (CursorStep step = cursor_next(cursor); step != CursorStep::end; step = cursor_next(cursor)) {
    if (step == CursorStep::node) {
      write_line(walk, cursor);
      if (options.window != nullptr && cursor.descend) {
        window_enter(*options.window, cursor.below);
        // The digests ahead learn of the files the scan has examined since.
        if (walk.ahead) catch_up_digests(*walk.ahead);
      }
    } else if (step == CursorStep::leave && options.window != nullptr) {
      // The digests ahead are past it once they go as far as the scan.
      if (walk.ahead) catch_up_digests(*walk.ahead);
      window_release(*options.window, cursor.left);
    }
  }
  walk.ahead.reset();
  // None is left but one naming no node, which is not expected: written
  // all the same.
  if (const std::vector<ScanWarning>* warnings = options.scan_warnings; warnings != nullptr) {
    for (; walk.next_warning < warnings->size(); ++walk.next_warning) {
      warn_scan_fault(walk, (*warnings)[walk.next_warning]);
    }
  }
  sink_flush(out);
}
