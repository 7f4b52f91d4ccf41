#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "content/digest_algorithm.h"
#include "progress/progress_line.h"
#include "walk/descriptor_cache.h"
#include "walk/known_digest.h"
#include "walk/tree_node.h"

// The walking layer: the scan that builds the tree's skeleton (names, types,
// metadata, listing order, small files' content or digests, and without
// following links each object's identity and each link's target), whole or
// in a window beside its reader (here), the
// tree it builds and its accessors (walk/tree_node.h), the one cursor over it in
// document order (walk/tree_cursor.h), the cache of directory descriptors
// that the scan and every later reader reach directories through
// (walk/descriptor_cache.h), the run plan of threads and descriptors
// (walk/run_plan.h), the calls that list a directory
// (walk/directory_listing.h) and take a status (walk/file_status.h), the
// patterns that leave entries out (walk/exclude_patterns.h), and a caller's
// lookup of digests known without reading (walk/known_digest.h). It reads
// files through content/, below it.

struct ScanOptions {
  // With more than 1, subtrees are walked by that many threads at once; the
  // result is the same as one thread's. Where /proc allows, each thread but
  // the calling one opens in a descriptor table of its own, so that no two
  // threads' opens and closes take the same lock.
  std::size_t threads = 1;
  // When not null, the calling thread shows the objects examined so far.
  ProgressLine* progress = nullptr;
  // Small regular files are read as they are examined, into up to that many
  // bytes held in the tree (FileTree::early_bytes).
  std::size_t early_budget = 0;
  // When not null, this algorithm digests regular files of up to
  // kEarlyDigestLimit bytes as they are examined, unless those a thread has
  // examined so far are mostly tiny or their directory holds many entries
  // (one thread would digest them all), and the tree holds each digest in
  // place of the file's bytes (FileTree::early_digests, early_digest). The
  // budget does not apply to digests. Each thread has its own reader
  // (content/file_digest.h).
  const DigestAlgorithm* early_digests = nullptr;
  // When not null, with early digests and without following links: a file
  // the scan would digest whose digest this knows for its status is not
  // read, its digest held as the scan's own.
  const KnownDigests* known_digests = nullptr;
  // False: no symbolic link is followed, the root included (as `find -P`):
  // a link is a node of type symlink with its own metadata, and every node
  // also has its PhysicalFacts (walk/tree_node.h).
  bool follow_links = true;
  // True: a fault of the tree itself ends no scan (below).
  bool keep_going = false;
  // True: a directory on another device than the root's (a mount point,
  // or with links followed one a link leads to) is not entered, as with
  // `find -xdev`: its node is in the tree, with no entries.
  bool one_file_system = false;
  // Entries these globs match are left out of the tree, subtree and all,
  // as walk/exclude_patterns.h matches them.
  std::vector<std::string> exclude{};
};

// The largest file a scan of early digests digests: a larger one is read
// in parts by a read-ahead, whose workers each read through a descriptor
// table of their own.
inline constexpr std::int64_t kEarlyDigestLimit = std::int64_t{1} << 20;

// A fault of the tree a scan went on after: what the message names, and the
// errno of the call that failed.
struct ScanWarning {
  std::string path;
  int error = 0;
};

// Scans the tree rooted at `path`. Every call below the root is relative to
// a descriptor of the directory walked. The calling thread's are held in
// `cache`, which goes on serving the run once the scan is done; those of
// threads with tables of their own are closed with them, and the cache
// reaches those directories again when they are asked for.
//
// A directory that is the same directory (device and inode) as one of its
// ancestors is not descended: its node has no entries and its path is added
// to `cycles`, in depth-first pre-order. An object that does not resolve, or
// that goes away while it is examined, is "not_found", and so is every entry
// of a directory that goes away (or is replaced) before its entries are
// examined. A directory removed while it is listed keeps the entries listed
// before.
//
// Every other error of the file system ends the scan with
// std::filesystem::filesystem_error naming the path (the argument joined
// with the entry names): of several, the first in pre-order, with `cycles`
// and `warnings` holding those before it. Work after an error in that order
// is dropped as soon as it is found. With `keep_going`, only running out of
// descriptors or memory (EMFILE, ENFILE, ENOMEM) does; every other error is
// added to `warnings` in pre-order and the rest of the tree is walked:
//  - a directory that cannot be opened, listed or reached again keeps its
//    node, with its own metadata when its status can still be taken, and
//    has no entries (those of one listed but no longer reachable are
//    "unknown");
//  - an object whose status cannot be taken (a loop of links, when they are
//    followed) is "unknown", with zero metadata: it is there, since its
//    directory lists it, but what it is cannot be learnt.
FileTree scan_tree(const std::string& path, const ScanOptions& options, DescriptorCache& cache,
                   std::vector<std::string>& cycles, std::vector<ScanWarning>& warnings);
// fsjson's scan: links followed, every error the end of it.
FileTree scan_tree(const std::string& path, std::vector<std::string>& cycles, std::size_t threads,
                   DescriptorCache& cache, ProgressLine* progress = nullptr,
                   std::size_t early_budget = 0);
// With a cache of its own, for callers that read nothing afterwards.
FileTree scan_tree(const std::string& path);

// A scan beside its reader: the reader goes through the tree in pre-order
// (walk/tree_cursor.h) while `threads` threads scan ahead of it, holding
// at most a budget of entries listed ahead of the reader, besides those of
// the directories on its way down. When the budget is spent the scan
// waits, but always lists the directory the reader waits for; what it
// scans first is what comes first in pre-order. Each directory's entries
// are all examined before any of its subdirectories is listed, so that the
// reader can go through them while the scan goes further down. Records the
// reader has left are used again.
//
// What the scan meets (cycles, the faults it goes on past, the fault that
// ends it) is kept at its place in the tree and taken by the reader there.
// Without `keep_going`, the reader's lines end at the first fault in
// pre-order, as those of a whole scan end before its first line.
struct ScanWindow;
struct StopScanWindow {
  void operator()(ScanWindow* window) const;  // stops the threads; the tree may go then
};
using ScanWindowHandle = std::unique_ptr<ScanWindow, StopScanWindow>;

// The entries a window holds ahead of its reader by default, and the
// machine's memory it takes one entry of budget for (a machine of less
// memory has a smaller window).
inline constexpr std::size_t kWindowEntries = std::size_t{1} << 16;
inline constexpr std::size_t kWindowMemoryShare = std::size_t{1} << 18;
// The budget for this machine: kWindowEntries, or less on a small one.
std::size_t window_budget();

// Examines the root of `tree` (whose path is set) as scan_tree does, and
// throws as it does for the root; then starts scanning its entries. Null
// when the root is not a directory, or no thread could be started: the
// tree is then scanned whole already (its faults in `warnings`, or thrown).
ScanWindowHandle start_window_scan(FileTree& tree, const ScanOptions& options,
                                   DescriptorCache& cache, std::size_t budget,
                                   std::vector<ScanWarning>& warnings);

// The record of the descended directory `node` once every entry of it is
// examined: waited for, or null when `wait` is false and it is not yet.
// Throws std::bad_alloc when the scan ran out of memory.
const DirectoryRecord* window_directory(ScanWindow& window, const TreeNode& node, bool wait);

// The reader goes into `directory`: its entries are on the reader's way
// from now on, no longer ahead of it.
void window_enter(ScanWindow& window, const DirectoryRecord* directory);
// Gives back a directory the reader has left, and every entry of it.
void window_release(ScanWindow& window, const DirectoryRecord* directory);

// What the scan met at a node: a cycle, a fault it went on past, or one
// that ends the reader's lines there; `before` when it comes before the
// node's line (the node could not be examined) rather than after it.
struct ScanNotice {
  std::string path;
  int error = 0;  // 0 for a cycle
  bool ends = false;
  bool before = false;
};

// Whether the scan met anything not yet taken.
bool window_has_notices(const ScanWindow& window);
// Takes what the scan met at entry `position` of `directory` (null: the
// root) into `notices`, in the order met.
void take_window_notices(ScanWindow& window, const DirectoryRecord* directory, std::size_t position,
                         std::vector<ScanNotice>& notices);
// The faults the scan went on past so far.
std::size_t window_warnings(const ScanWindow& window);
