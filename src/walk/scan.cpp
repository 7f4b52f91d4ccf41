#include "walk/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "content/file_content.h"
#include "content/file_digest.h"
#include "system/descriptor_table.h"
#include "system/invariant.h"
#include "system/spin_wait.h"
#include "system/threads.h"
#include "walk/directory_listing.h"
#include "walk/exclude_patterns.h"
#include "walk/file_status.h"
#include "walk/run_plan.h"
#include "walk/tree_cursor.h"

namespace {

struct DirectoryIdHash {
  std::size_t operator()(const DirectoryId& id) const noexcept {
    return std::hash<ino_t>()(id.inode) * 31 + std::hash<dev_t>()(id.device);
  }
};

// A place in document order: entry `position` of `directory`, or the root
// when `directory` is null.
struct TreePlace {
  const DirectoryRecord* directory = nullptr;
  std::size_t position = 0;
};

// The indices on the way down to a place, which order places as the
// document does: an ancestor's come first, as a prefix.
std::vector<std::size_t> order_key(TreePlace place) {
  std::vector<std::size_t> key;
  if (place.directory == nullptr) return key;
  key.push_back(place.position);
  for (const DirectoryRecord* at = place.directory; at->parent != nullptr; at = at->parent) {
    key.push_back(at->position);
  }
  std::reverse(key.begin(), key.end());
  return key;
}

bool precedes(TreePlace first, TreePlace second) { return order_key(first) < order_key(second); }

enum class EventKind : unsigned char { cycle, warning, error };

// A cycle, a warning or an error, with the place where a one-thread scan
// meets it, so that they can be put in that order once the scan is done.
struct ScanEvent {
  TreePlace place;
  std::string path;  // what the message names
  int error = 0;     // 0 for a directory cycle
  EventKind kind = EventKind::cycle;
  bool listed = false;  // the place's node was examined; its listing failed
};

// Whether directory `first` comes before `second` in pre-order: an
// ancestor before what is below it, else as their branches' positions.
bool comes_before(const DirectoryRecord* first, const DirectoryRecord* second) {
  const DirectoryRecord* a = first;
  const DirectoryRecord* b = second;
  while (a->depth > b->depth) a = a->parent;
  while (b->depth > a->depth) b = b->parent;
  if (a == b) return first->depth < second->depth;
  while (a->parent != b->parent) {
    a = a->parent;
    b = b->parent;
  }
  return a->position < b->position;
}

// Takes `mutex`, spinning a moment first: the scan holds its locks for a
// few lookups at a time, less than a sleep and a wake cost.
void lock_soon(std::mutex& mutex) {
  bool held = false;
  spin_while(64, [&] { return !(held = mutex.try_lock()); });
  if (!held) mutex.lock();
}

// A directory examined and recorded, whose subtree is still to be walked.
// Its descriptor was left in the cache of the thread that examined it,
// `thread` (of the process), where it is `fd` unless that cache has closed
// it since.
struct SubtreeTask {
  DirectoryRecord* record;
  const DescriptorCache* cache;
  pid_t thread;
  int fd;
};

// For a heap whose top is the task first in pre-order.
bool comes_later(const SubtreeTask& first, const SubtreeTask& second) {
  return comes_before(second.record, first.record);
}

// Where a window keeps what the scan met: by the place it was met at.
using NoticePlace = std::pair<const DirectoryRecord*, std::size_t>;

// What the threads of one scan share: the tasks, the waiting and the end
// of the scan under `queue_mutex`; the tree, the events and the failure
// under `mutex`; and the atomics.
struct SharedScan {
  FileTree& tree;
  DescriptorCache& cache;
  std::size_t helpers;  // threads besides the calling one
  bool follow = true;
  bool keep_going = false;
  // What is entered: with one_file_system, only directories on `device`,
  // the root's; and no entry the patterns exclude.
  bool one_file_system = false;
  dev_t device = 0;
  ExcludePatterns exclude{};
  std::mutex queue_mutex{};
  std::condition_variable wake{};
  std::vector<SubtreeTask> queue{};  // taken from the back, so the walk stays depth first
  std::atomic<std::size_t> queued = 0;
  std::size_t walking = 0;
  std::size_t waiting = 0;  // threads asleep until there is a task
  bool done = false;
  std::mutex mutex{};
  bool out_of_memory = false;
  std::unordered_multimap<DirectoryId, const DirectoryRecord*, DirectoryIdHash> instances{};
  std::vector<ScanEvent> events{};
  // Set at the first error: from then on, work after the earliest error
  // found so far is dropped.
  std::atomic<bool> failed = false;
  TreePlace first_error{};
  std::atomic<std::uint64_t> examined = 0;  // entries listed, for a progress line
  // Small regular files are read as they are examined, while the bytes
  // held for them stay within `early_limit`.
  std::size_t early_limit = 0;
  std::atomic<std::size_t> early_held = 0;
  bool early_digests = false;                  // or they are digested, whatever their bytes,
  const DigestAlgorithm* algorithm = nullptr;  // by this
  const KnownDigests* known = nullptr;         // unless this knows their digests
  DescriptorDirectory descriptors{};
  // The process's threads in /proc, through which a directory is reached
  // in the table of the thread that handed it off.
  DescriptorDirectory threads{"/proc/self/task"};
  // A scan beside its reader: at most `window` entries listed in
  // directories the reader has not entered yet, unless the directory
  // listed is the one the reader waits for.
  // The queue is then a heap, first in pre-order at its top; a thread
  // waits for room with nothing in hand. Under `queue_mutex`: `wanted`
  // changes, and `stopping` (the reader is done).
  std::size_t window = 0;
  std::atomic<std::size_t> held = 0;
  std::atomic<const DirectoryRecord*> wanted = nullptr;
  bool stopping = false;
  // Under `mutex`: records given back, the reader waiting, what the scan
  // met by place, and how many of them were faults gone on past.
  std::vector<std::uint32_t> free_records{};
  std::condition_variable reader_wake{};
  bool reader_waiting = false;
  std::multimap<NoticePlace, ScanNotice> notices{};
  std::atomic<std::size_t> notice_count = 0;
  std::atomic<std::size_t> warning_count = 0;
  bool scan_over = false;                 // under `mutex`: no thread scans any more
  std::atomic<std::size_t> scanners = 0;  // threads of a window not yet gone
  std::atomic<bool> halted = false;
};

// In a window, keeps what the scan met at `place` for the reader.
void keep_notice(SharedScan& shared, TreePlace place, ScanNotice notice) {
  shared.notices.emplace(NoticePlace{place.directory, place.position}, std::move(notice));
  shared.notice_count.fetch_add(1, std::memory_order_release);
}

// Under `mutex`: the reader may go through `record`'s entries.
void complete_directory(SharedScan& shared, DirectoryRecord* record) {
  std::atomic_ref<bool>(record->complete).store(true, std::memory_order_release);
  if (shared.reader_waiting) shared.reader_wake.notify_one();
}

// The descriptor table a walk opens in: the cache of the directories held
// there, the way to a located file there, and whose table it is.
struct WalkTable {
  DescriptorCache& cache;
  const DescriptorDirectory& descriptors;
  pid_t thread;
};

// A directory whose entries are being examined by one walk.
struct OpenListing {
  DirectoryRecord* record;
  std::size_t next = 0;
  std::vector<unsigned char> kinds;  // the listing's d_type of each entry
  int fd = -1;                       // pinned in the cache while not -1
};

// One thread's walk of one subtree.
struct Walk {
  SharedScan& shared;
  WalkTable table;
  ProgressLine* progress = nullptr;  // shown by this walk's thread, when not null
  std::vector<OpenListing> open{};
  ListingBuffer buffer{};
  std::vector<DirectoryEntry> listed{};
  ContentBuffer content{};                // a small file's, before it is kept
  std::optional<DigestReader> digests{};  // made at the first file it digests
  // The regular files up to kEarlyDigestLimit bytes it examined, and their bytes.
  std::uint64_t small_files = 0;
  std::uint64_t small_bytes = 0;
};

// A walk of early digests digests a small file only while the small files
// it examined average at least this many bytes. A digest the scan takes is
// held in the tree until its line is written, which for tiny files is a
// third of the node again; the read-ahead digests them in a window instead,
// holding only the ones ahead of the writer. The walk's mean decides rather
// than each file's size, so that the files of a directory mostly go one
// way: a few left among files digested here cost the read-ahead more than
// they save.
constexpr std::uint64_t kEarlyDigestMean = 4096;

// Nor in a directory of more entries than this: one thread examines a
// directory, and would digest them one after another, where the read-ahead
// digests them on every thread.
constexpr std::size_t kEarlyDigestEntries = 512;

bool worth_digesting(Walk& walk, std::int64_t size) {
  ++walk.small_files;
  walk.small_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  return walk.small_bytes >= kEarlyDigestMean * walk.small_files;
}

struct Examined {
  int fd = -1;  // a directory's descriptor, for its listing
  int error = 0;
  DirectoryId id{};
};

// Where what is learnt of an object goes: its node and, in a scan that
// follows no links, its facts and the bytes its directory keeps targets in.
struct NodeSlot {
  TreeNode& node;
  PhysicalFacts* facts = nullptr;
  std::string* targets = nullptr;
};

NodeSlot slot_of(DirectoryRecord& record, std::size_t at) {
  if (record.physical.empty()) return {record.entries[at]};
  return {record.entries[at], &record.physical[at], &record.targets};
}

void record_status(const NodeSlot& slot, const struct stat& status) {
  slot.node.type = file_type_of(status);
  slot.node.meta = metadata_of(status);
  if (slot.facts != nullptr) {
    slot.facts->device = status.st_dev;
    slot.facts->inode = status.st_ino;
    slot.facts->links = status.st_nlink;
    slot.facts->mtime_ns = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    slot.facts->ctime_ns = static_cast<std::uint32_t>(status.st_ctim.tv_nsec);
  }
}

// Appends the target of the link `name` in `dir_fd` to the slot's bytes.
// Its status gives the length to expect, but not on every file system (it
// is 0 in /proc): the buffer grows until the target fits. 0, or the errno
// of the read (EINVAL when `name` is no longer a link).
int read_target(int dir_fd, const char* name, const struct stat& status, const NodeSlot& slot) {
  std::string& bytes = *slot.targets;
  std::size_t start = bytes.size();
  std::size_t room =
      std::max<std::size_t>(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, 256);
  for (;;) {
    bytes.resize(start + room);
    ssize_t got = ::readlinkat(dir_fd, name, bytes.data() + start, room);
    if (got < 0) {
      int error = errno;
      bytes.resize(start);
      return error;
    }
    if (static_cast<std::size_t>(got) < room) {
      bytes.resize(start + static_cast<std::size_t>(got));
      break;
    }
    room *= 2;
  }
  std::size_t length = bytes.size() - start;
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    bytes.resize(start);
    return EOVERFLOW;
  }
  slot.facts->target = static_cast<std::uint32_t>(start);
  slot.facts->target_length = static_cast<std::uint32_t>(length);
  return 0;
}

// Fills in the type and metadata of `name` in `dir_fd`, following a link
// there when `follow`. A directory's come from the descriptor its listing
// will be read through, which is returned, so the two cannot disagree. A
// name that stops resolving on the way is "not_found"; one that stops being
// a directory, or a link, is taken as what it now is.
Examined examine(int dir_fd, const char* name, unsigned char kind, bool follow,
                 const NodeSlot& slot) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (kind != DT_DIR) {
      struct stat status {};
      if (::fstatat(dir_fd, name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_not_found(errno)) break;
        return {-1, errno, {}};
      }
      if (S_ISLNK(status.st_mode)) {
        int error = read_target(dir_fd, name, status, slot);
        if (error == EINVAL) {
          kind = DT_UNKNOWN;
          continue;
        }
        if (is_not_found(error)) break;
        record_status(slot, status);
        return {-1, error, {}};
      }
      if (!S_ISDIR(status.st_mode)) {
        record_status(slot, status);
        return {};
      }
    }
    int fd = open_directory(dir_fd, name, follow);
    if (fd >= 0) {
      struct stat status {};
      if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        return {-1, error, {}};
      }
      record_status(slot, status);
      return {fd, 0, {status.st_dev, status.st_ino}};
    }
    if (errno == ENOENT) break;
    if (errno != ENOTDIR && (follow || errno != ELOOP)) return {-1, errno, {}};
    kind = DT_UNKNOWN;  // replaced by something else: look again
  }
  slot.node.type = std::filesystem::file_type::not_found;
  return {};
}

// Keeps in the tree what can still be learnt of an object the scan goes on
// past: its own status, unless it is known already; or else that it is
// there, of a type that cannot be told.
void keep_in_place(int dir_fd, const char* name, bool follow, const NodeSlot& slot) {
  if (slot.node.type != std::filesystem::file_type::none) return;
  struct stat status {};
  if (::fstatat(dir_fd, name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    record_status(slot, status);
  } else {
    slot.node.type = is_not_found(errno) ? std::filesystem::file_type::not_found
                                         : std::filesystem::file_type::unknown;
  }
}

// Files up to this size are read as they are examined.
constexpr std::int64_t kEarlyLimit = std::int64_t{64} << 10;

// The early error of a read that gave no content, or 0.
std::int32_t early_error_of(int error, int read_error, bool changed) {
  return error != 0 ? error : read_error != 0 ? read_error : changed ? TreeNode::kChangedAsRead : 0;
}

// Holds a digest of `node` in `record`'s early bytes.
void keep_early(Walk& walk, DirectoryRecord& record, TreeNode& node,
                std::span<const std::uint8_t, kEarlyDigestBytes> digest) {
  std::size_t before = record.early.capacity();
  node.early = static_cast<std::uint32_t>(record.early.size());
  record.early.insert(record.early.end(), digest.begin(), digest.end());
  // Counted as it grows only: every thread's digests meet in this count.
  if (std::size_t grown = record.early.capacity() - before; grown != 0) {
    walk.shared.early_held.fetch_add(grown, std::memory_order_relaxed);
  }
}

// Keeps the digest the caller knows for the regular file the slot's node
// was just examined as, whatever its size: the status the scan took is
// what the digest was found for, and nothing is read. False when there is
// none.
bool take_known_digest(Walk& walk, DirectoryRecord& record, const NodeSlot& slot) {
  if (slot.facts == nullptr || walk.shared.known == nullptr) return false;
  std::array<std::uint8_t, kEarlyDigestBytes> known{};
  if (!walk.shared.known->find(walk.shared.known->context, file_stamp(slot.node, *slot.facts),
                               known)) {
    return false;
  }
  keep_early(walk, record, slot.node, known);
  return true;
}

// Digests the regular file the slot's node was just examined as into
// `record`'s early bytes, by the rules read_regular_file reads by: located
// (O_PATH) again, and opened for reading only when that says it is still a
// regular file, its metadata then that of the descriptor read through. What
// could not be digested is reported where the lines reach it; a file gone
// or replaced meanwhile, or ending before its size, is left for them to
// read.
void digest_regular(Walk& walk, DirectoryRecord& record, int dir_fd, const NodeSlot& slot) {
  TreeNode& node = slot.node;
  int located = ::openat(dir_fd, node.name.c_str(),
                         walk.shared.follow ? O_PATH | O_CLOEXEC : O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (located < 0) return;
  struct stat status {};
  if (::fstat(located, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(located);
    return;
  }
  if (!walk.digests) {
    try {
      walk.digests.emplace(make_digest_reader(*walk.shared.algorithm));
    } catch (...) {
      ::close(located);
      throw;
    }
  }
  FileDigest digest = digest_located_file(located, status, dir_fd, node.name.c_str(), *walk.digests,
                                          walk.table.descriptors);
  if (!digest.regular) return;
  record_status(slot, digest.status);
  node.early_error = early_error_of(digest.error, digest.read_error, digest.changed);
  if (node.early_error != 0 || !digest.value) return;
  keep_early(walk, record, node, *digest.value);
}

// Examines an entry the listing says is a regular file by locating it
// (O_PATH) and taking its status there, and reads it right away when it is
// small and there is room for it: one lookup gives metadata and content of
// one object. False when it is to be examined as any other entry is (it
// could not be located, or is a directory now). A file that is gone by the
// time it is opened for reading, or ends before its size, is left for the
// document to read.
bool examine_regular(Walk& walk, DirectoryRecord& record, int dir_fd, const NodeSlot& slot) {
  SharedScan& shared = walk.shared;
  TreeNode& node = slot.node;
  int located = ::openat(dir_fd, node.name.c_str(),
                         shared.follow ? O_PATH | O_CLOEXEC : O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (located < 0) return false;
  struct stat status {};
  if (::fstat(located, &status) != 0 || S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) {
    ::close(located);
    return false;
  }
  record_status(slot, status);
  auto size = static_cast<std::size_t>(std::max<std::int64_t>(status.st_size, 0));
  if (!S_ISREG(status.st_mode) || status.st_size > kEarlyLimit ||
      shared.early_held.fetch_add(size, std::memory_order_relaxed) + size > shared.early_limit) {
    if (S_ISREG(status.st_mode) && status.st_size <= kEarlyLimit) {
      shared.early_held.fetch_sub(size, std::memory_order_relaxed);
    }
    ::close(located);
    return true;
  }
  FileContent content = read_located_file(located, status, dir_fd, node.name.c_str(), walk.content,
                                          walk.table.descriptors);
  shared.early_held.fetch_sub(size, std::memory_order_relaxed);
  if (!content.regular) return true;
  record_status(slot, content.status);
  // What could not be read is reported where the document reaches it.
  node.early_error = early_error_of(content.error, content.read_error, content.changed);
  if (node.early_error != 0) return true;
  if (!content.bytes || content.bytes->size() != static_cast<std::size_t>(content.status.st_size)) {
    return true;
  }
  std::size_t before = record.early.capacity();
  node.early = static_cast<std::uint32_t>(record.early.size());
  record.early.insert(record.early.end(), content.bytes->begin(), content.bytes->end());
  shared.early_held.fetch_add(record.early.capacity() - before, std::memory_order_relaxed);
  return true;
}

bool is_ancestor(const DirectoryRecord* candidate, const DirectoryRecord* directory) {
  while (directory != nullptr && directory->depth > candidate->depth) {
    directory = directory->parent;
  }
  return directory == candidate;
}

// Whether the scan goes on after `error`: with keep-going, for every fault
// of the tree itself, but not when the process runs out of something.
bool goes_on_after(const SharedScan& shared, int error) {
  return shared.keep_going && !is_resource_error(error);
}

// Records the failure of a call at `place` as an error or, when the scan
// goes on after it, a warning. True for a warning. `listed`: the node at
// `place` was examined, and it is its listing that failed.
bool add_fault(SharedScan& shared, TreePlace place, std::string path, int error,
               bool listed = false) {
  std::lock_guard lock(shared.mutex);
  bool warning = goes_on_after(shared, error);
  if (shared.window > 0) {
    keep_notice(shared, place, {path, error, !warning, !warning && !listed});
    if (warning) shared.warning_count.fetch_add(1, std::memory_order_relaxed);
  }
  if (warning) {
    if (shared.window == 0)
      shared.events.push_back({place, std::move(path), error, EventKind::warning});
    return true;
  }
  if (!shared.failed.load(std::memory_order_relaxed) || precedes(place, shared.first_error)) {
    shared.first_error = place;
  }
  if (shared.window == 0)
    shared.events.push_back({place, std::move(path), error, EventKind::error, listed});
  shared.failed.store(true, std::memory_order_relaxed);
  return false;
}

// Whether work at `place` may still matter: nothing has failed, or it comes
// before the earliest error found so far.
bool still_wanted(SharedScan& shared, TreePlace place) {
  if (!shared.failed.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(shared.mutex);
  return !shared.out_of_memory && precedes(place, shared.first_error);
}

TreePlace place_of(const DirectoryRecord* record) {
  return record->parent == nullptr ? TreePlace{} : TreePlace{record->parent, record->position};
}

// Lists `record`, pinned in the cache as `fd`, and makes it the directory
// whose entries the walk examines next. False when the walk must stop at
// an error; a directory the walk goes on past has no entries.
bool enter_directory(Walk& walk, DirectoryRecord* record, int fd) {
  SharedScan& shared = walk.shared;
  walk.listed.clear();
  if (int error = list_directory(fd, walk.buffer, walk.listed); error != 0) {
    cache_unpin(walk.table.cache, record);
    return add_fault(shared, place_of(record), path_in_tree(shared.tree, record), error);
  }
  if (!excludes_nothing(shared.exclude)) drop_excluded(shared.exclude, *record, walk.listed);
  record->entries.resize(walk.listed.size());
  if (!shared.follow) record->physical.resize(walk.listed.size());
  shared.examined.fetch_add(walk.listed.size(), std::memory_order_relaxed);
  if (walk.progress != nullptr) {
    progress_advance(*walk.progress, shared.examined.load(std::memory_order_relaxed));
  }
  OpenListing listing{record, 0, std::vector<unsigned char>(walk.listed.size()), fd};
  for (std::size_t at = 0; at < walk.listed.size(); ++at) {
    record->entries[at].name = std::move(walk.listed[at].name);
    listing.kinds[at] = walk.listed[at].kind;
  }
  walk.open.push_back(std::move(listing));
  return true;
}

// Takes the directory just examined as `fd` into the tree, unless it is one
// of its own ancestors. Null for a cycle.
DirectoryRecord* record_directory(SharedScan& shared, DirectoryRecord* parent, std::size_t position,
                                  int fd, DirectoryId id) {
  TreeNode& node = parent->entries[position];
  lock_soon(shared.mutex);
  std::lock_guard lock(shared.mutex, std::adopt_lock);
  auto [first, last] = shared.instances.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (!is_ancestor(it->second, parent)) continue;
    ::close(fd);
    if (shared.window > 0) {
      keep_notice(shared, {parent, position}, {path_in_tree(shared.tree, parent, &node)});
    } else {
      shared.events.push_back({{parent, position}, path_in_tree(shared.tree, parent, &node)});
    }
    return nullptr;
  }
  std::size_t index = shared.tree.directories.size();
  if (!shared.free_records.empty()) {
    index = shared.free_records.back();
    shared.free_records.pop_back();
  } else {
    shared.tree.directories.emplace_back();
  }
  DirectoryRecord& record = shared.tree.directories[index];
  record.parent = parent;
  record.node = &node;
  record.depth = parent->depth + 1;
  record.position = position;
  record.id = id;
  record.has_id = true;
  record.early_digests = shared.early_digests;
  node.listing = static_cast<std::uint32_t>(index);
  shared.instances.emplace(id, &record);
  return &record;
}

// Whether a subtree should go to another thread: only while some would
// otherwise wait, so the queue stays short.
bool queue_has_room(const SharedScan& shared) {
  return shared.helpers > 0 && shared.queued.load(std::memory_order_relaxed) < shared.helpers;
}

// Queues the subtree of `record`, whose descriptor the walk's cache holds
// as `fd`, and wakes a thread only when one is asleep.
void hand_off(Walk& walk, DirectoryRecord* record, int fd) {
  SharedScan& shared = walk.shared;
  bool asleep = false;
  {
    lock_soon(shared.queue_mutex);
    std::lock_guard lock(shared.queue_mutex, std::adopt_lock);
    shared.queue.push_back({record, &walk.table.cache, walk.table.thread, fd});
    shared.queued.fetch_add(1, std::memory_order_relaxed);
    asleep = shared.waiting > 0;
  }
  if (asleep) shared.wake.notify_one();
}

// Gives the entries not examined yet the type `type`.
void mark_rest(OpenListing& listing, std::filesystem::file_type type) {
  for (; listing.next < listing.record->entries.size(); ++listing.next) {
    listing.record->entries[listing.next].type = type;
  }
}

// Examines the listing's next entry, whose directory is open. False when
// the walk must stop at an error. `below`: the directory it is, recorded and
// open as `below_fd`, unless it is none or a cycle.
bool examine_next(Walk& walk, OpenListing& listing, DirectoryRecord*& below, int& below_fd) {
  SharedScan& shared = walk.shared;
  DirectoryRecord* record = listing.record;
  std::size_t at = listing.next++;
  NodeSlot slot = slot_of(*record, at);
  TreeNode& node = slot.node;
  // Once the budget is spent, a status query is all a file needs here.
  if (listing.kinds[at] == DT_REG &&
      shared.early_held.load(std::memory_order_relaxed) + kEarlyLimit <= shared.early_limit &&
      record->early.size() < TreeNode::kNoListing - kEarlyLimit &&
      examine_regular(walk, *record, listing.fd, slot)) {
    return true;
  }
  Examined examined =
      examine(listing.fd, node.name.c_str(), listing.kinds[at], shared.follow, slot);
  if (examined.error != 0) {
    if (!add_fault(shared, {record, at}, path_in_tree(shared.tree, record, &node),
                   examined.error)) {
      return false;
    }
    keep_in_place(listing.fd, node.name.c_str(), shared.follow, slot);
    return true;
  }
  if (examined.fd < 0) {
    if (shared.early_digests && node.type == std::filesystem::file_type::regular &&
        record->early.size() < TreeNode::kNoListing - kEarlyDigestBytes &&
        !take_known_digest(walk, *record, slot) && node.meta.size <= kEarlyDigestLimit &&
        listing.kinds.size() <= kEarlyDigestEntries && worth_digesting(walk, node.meta.size)) {
      digest_regular(walk, *record, listing.fd, slot);
    }
    return true;
  }
  if (shared.one_file_system && examined.id.device != shared.device) {
    ::close(examined.fd);
    return true;
  }
  below = record_directory(shared, record, at, examined.fd, examined.id);
  below_fd = examined.fd;
  return true;
}

bool visit_next_entry(Walk& walk) {
  SharedScan& shared = walk.shared;
  OpenListing& listing = walk.open.back();
  DirectoryRecord* record = listing.record;
  if (listing.fd < 0) {
    listing.fd = cache_pin(walk.table.cache, record);
    if (listing.fd < 0) {
      int error = errno;
      // The directory went away, or is another one now, since it was listed.
      if (is_not_found(error)) {
        mark_rest(listing, std::filesystem::file_type::not_found);
        return true;
      }
      if (!add_fault(shared, {record, listing.next}, path_in_tree(shared.tree, record), error)) {
        return false;
      }
      mark_rest(listing, std::filesystem::file_type::unknown);
      return true;
    }
  }
  int below_fd = -1;
  DirectoryRecord* below = nullptr;
  if (!examine_next(walk, listing, below, below_fd)) return false;
  if (below == nullptr) return true;
  // Handed off only when this walk has entries left to go on with: a
  // directory's last entry (the only one, down a chain) is walked here.
  if (listing.next < record->entries.size() && queue_has_room(shared)) {
    cache_adopt(walk.table.cache, below, below_fd, false);
    hand_off(walk, below, below_fd);
    return true;
  }
  cache_adopt(walk.table.cache, below, below_fd, true);
  cache_unpin(walk.table.cache, record);
  listing.fd = -1;
  return enter_directory(walk, below, below_fd);
}

// The descriptor of the task's directory in the walk's table, pinned in its
// cache; -1 with errno set when it cannot be had. One handed off from
// another table is opened through that table's entry in /proc, and kept
// only if it is the directory recorded (the entry may have been closed and
// its number reused since); otherwise it is reached again as any directory
// the cache no longer holds.
int reach_task(Walk& walk, const SubtreeTask& task) {
  DescriptorCache& cache = walk.table.cache;
  if (task.cache != &cache && walk.shared.threads.fd >= 0) {
    std::string entry = std::to_string(task.thread) + "/fd/" + std::to_string(task.fd);
    int fd = open_directory(walk.shared.threads.fd, entry.c_str());
    if (fd >= 0) {
      struct stat status {};
      if (::fstat(fd, &status) == 0 &&
          DirectoryId{status.st_dev, status.st_ino} == task.record->id) {
        cache_adopt(cache, task.record, fd, false);
      } else {
        ::close(fd);
      }
    }
  }
  return cache_pin(cache, task.record);
}

void walk_subtree(Walk& walk, const SubtreeTask& task) {
  SharedScan& shared = walk.shared;
  DirectoryRecord* record = task.record;
  if (!still_wanted(shared, place_of(record))) return;
  int fd = reach_task(walk, task);
  if (fd < 0) {
    // Gone since it was examined: a directory with no entries left to list.
    if (int error = errno; !is_not_found(error)) {
      add_fault(shared, place_of(record), path_in_tree(shared.tree, record), error);
    }
    return;
  }
  bool going = enter_directory(walk, record, fd);
  while (going && !walk.open.empty()) {
    OpenListing& listing = walk.open.back();
    if (listing.next == listing.record->entries.size()) {
      if (listing.fd >= 0) cache_unpin(walk.table.cache, listing.record);
      walk.open.pop_back();
    } else if (!still_wanted(shared, {listing.record, listing.next})) {
      going = false;
    } else {
      going = visit_next_entry(walk);
    }
  }
  for (OpenListing& listing : walk.open) {
    if (listing.fd >= 0) cache_unpin(walk.table.cache, listing.record);
  }
  walk.open.clear();
}

void run_tasks(SharedScan& shared, const WalkTable& table, ProgressLine* progress = nullptr) {
  Walk walk{shared, table, progress};
  std::unique_lock lock(shared.queue_mutex);
  for (;;) {
    auto ready = [&shared] { return !shared.queue.empty() || shared.done; };
    ++shared.waiting;
    if (progress == nullptr) {
      shared.wake.wait(lock, ready);
    } else {
      // While the others walk, this thread keeps the line going.
      while (!shared.wake.wait_for(lock, std::chrono::milliseconds(200), ready)) {
        progress_advance(*progress, shared.examined.load(std::memory_order_relaxed));
      }
    }
    --shared.waiting;
    if (shared.queue.empty()) break;
    SubtreeTask task = shared.queue.back();
    shared.queue.pop_back();
    shared.queued.fetch_sub(1, std::memory_order_relaxed);
    ++shared.walking;
    lock.unlock();
    try {
      walk_subtree(walk, task);
    } catch (const std::bad_alloc&) {
      // Whatever this walk held, the run cannot go on: every walk stops.
      for (OpenListing& listing : walk.open) {
        if (listing.fd >= 0) cache_unpin(walk.table.cache, listing.record);
      }
      walk.open.clear();
      std::lock_guard failing(shared.mutex);
      shared.out_of_memory = true;
      shared.failed.store(true, std::memory_order_relaxed);
    }
    lock_soon(shared.queue_mutex);
    lock = std::unique_lock(shared.queue_mutex, std::adopt_lock);
    --shared.walking;
    if (shared.queue.empty() && shared.walking == 0) {
      shared.done = true;
      shared.wake.notify_all();
    }
  }
}

// Tells a reader waiting for a directory that none will come.
void scan_is_over(SharedScan& shared) {
  std::lock_guard lock(shared.mutex);
  shared.scan_over = true;
  if (shared.reader_waiting) shared.reader_wake.notify_one();
}

// A window's walk of one directory: listed, and every entry examined,
// before the reader may go through it; its subdirectories are added to
// `below` in order, each open in the walk's cache.
void walk_window_directory(Walk& walk, const SubtreeTask& task, std::vector<SubtreeTask>& below) {
  SharedScan& shared = walk.shared;
  DirectoryRecord* record = task.record;
  if (!still_wanted(shared, place_of(record))) return;  // after an error: never read
  int fd = reach_task(walk, task);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    walk.listed.clear();
    error = list_directory(fd, walk.buffer, walk.listed);
    if (error != 0) cache_unpin(walk.table.cache, record);
  }
  if (error != 0) {
    // Gone since it was examined: a directory with no entries left to list.
    if (!is_not_found(error) || fd >= 0) {
      add_fault(shared, place_of(record), path_in_tree(shared.tree, record), error, true);
    }
    std::lock_guard lock(shared.mutex);
    complete_directory(shared, record);
    return;
  }
  if (!excludes_nothing(shared.exclude)) drop_excluded(shared.exclude, *record, walk.listed);
  std::size_t count = walk.listed.size();
  record->entries.resize(count);
  if (!shared.follow) record->physical.resize(count);
  shared.held.fetch_add(count, std::memory_order_relaxed);
  OpenListing listing{record, 0, std::vector<unsigned char>(count), fd};
  for (std::size_t at = 0; at < count; ++at) {
    record->entries[at].name = std::move(walk.listed[at].name);
    listing.kinds[at] = walk.listed[at].kind;
  }
  while (listing.next < count && still_wanted(shared, {record, listing.next})) {
    int below_fd = -1;
    DirectoryRecord* directory = nullptr;
    if (!examine_next(walk, listing, directory, below_fd)) break;
    if (directory == nullptr) continue;
    cache_adopt(walk.table.cache, directory, below_fd, false);
    below.push_back({directory, &walk.table.cache, walk.table.thread, below_fd});
  }
  // Given back before the reader may be done with it, and give it back.
  cache_unpin(walk.table.cache, record);
  std::lock_guard lock(shared.mutex);
  complete_directory(shared, record);
}

bool window_has_room(const SharedScan& shared) {
  return shared.held.load(std::memory_order_relaxed) < shared.window;
}

// Under `queue_mutex`: queues a window's task.
void queue_window_task(SharedScan& shared, const SubtreeTask& task) {
  shared.queue.push_back(task);
  std::push_heap(shared.queue.begin(), shared.queue.end(), comes_later);
  shared.queued.fetch_add(1, std::memory_order_relaxed);
}

// A window's thread: takes the task first in pre-order while there is
// room, or the one the reader waits for, and goes on with the directories
// below it in pre-order, in hand, while there is room: the others are
// queued for any thread when some wait for work, and all of them when
// there is no room.
void run_window_tasks(SharedScan& shared, const WalkTable& table) {
  Walk walk{shared, table};
  std::vector<SubtreeTask> in_hand;  // last first
  std::vector<SubtreeTask> below;
  std::unique_lock lock(shared.queue_mutex);
  for (;;) {
    auto ready = [&shared] {
      return shared.done || shared.stopping ||
             (!shared.queue.empty() &&
              (window_has_room(shared) || shared.queue.front().record == shared.wanted.load()));
    };
    ++shared.waiting;
    shared.wake.wait(lock, ready);
    --shared.waiting;
    if (shared.done || shared.stopping) break;
    std::pop_heap(shared.queue.begin(), shared.queue.end(), comes_later);
    in_hand.push_back(shared.queue.back());
    shared.queue.pop_back();
    shared.queued.fetch_sub(1, std::memory_order_relaxed);
    ++shared.walking;
    lock.unlock();
    try {
      while (!in_hand.empty()) {
        const SubtreeTask& next = in_hand.back();
        if (shared.halted.load(std::memory_order_relaxed)) break;
        if (!window_has_room(shared) && next.record != shared.wanted.load()) break;
        SubtreeTask task = next;
        in_hand.pop_back();
        below.clear();
        walk_window_directory(walk, task, below);
        in_hand.insert(in_hand.end(), below.rbegin(), below.rend());
        // While others wait for work, the next in hand go to them.
        if (in_hand.size() > 1 && queue_has_room(shared)) {
          std::size_t handed = 0;
          {
            lock_soon(shared.queue_mutex);
            std::lock_guard queue_lock(shared.queue_mutex, std::adopt_lock);
            while (in_hand.size() > 1 &&
                   shared.queued.load(std::memory_order_relaxed) < shared.waiting) {
              queue_window_task(shared, in_hand[in_hand.size() - 2]);
              in_hand.erase(in_hand.end() - 2);
              ++handed;
            }
          }
          // A thread woken for each: all at once would meet at the lock.
          for (; handed > 0; --handed) shared.wake.notify_one();
        }
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard failing(shared.mutex);
      shared.out_of_memory = true;
      shared.failed.store(true, std::memory_order_relaxed);
      if (shared.reader_waiting) shared.reader_wake.notify_one();
    }
    lock_soon(shared.queue_mutex);
    lock = std::unique_lock(shared.queue_mutex, std::adopt_lock);
    for (const SubtreeTask& task : in_hand) queue_window_task(shared, task);
    if (!in_hand.empty() && shared.waiting > 0) shared.wake.notify_all();
    in_hand.clear();
    --shared.walking;
    if (shared.queue.empty() && shared.walking == 0) {
      shared.done = true;
      shared.wake.notify_all();
      lock.unlock();
      scan_is_over(shared);
      lock.lock();
    }
  }
}

void* run_helper(void* argument) {
  SharedScan& shared = *static_cast<SharedScan*>(argument);
  // The last thread of a window to leave ends it, even if it did not walk.
  struct Leaving {
    SharedScan& shared;
    ~Leaving() {
      if (shared.window > 0 && shared.scanners.fetch_sub(1) == 1) scan_is_over(shared);
    }
  } leaving{shared};
  auto run = [&shared](const WalkTable& table) {
    if (shared.window > 0) {
      run_window_tasks(shared, table);
    } else {
      run_tasks(shared, table);
    }
  };
  try {
    if (!own_descriptor_table(shared.threads.fd)) {
      run({shared.cache, shared.descriptors, ::gettid()});
      return nullptr;
    }
    // Without its way to the files it locates, a thread with a table of
    // its own leaves the walk to the others.
    DescriptorDirectory descriptors("/proc/thread-self/fd");
    if (descriptors.fd < 0) return nullptr;
    DescriptorCache cache(shared.tree.path, shared.cache.capacity);
    run({cache, descriptors, ::gettid()});
  } catch (const std::bad_alloc&) {
    // Only the walk's own allocations can fail here; they are caught inside.
  }
  return nullptr;
}

// Puts the events in the order a one-thread scan meets them: cycles and
// warnings up to the first error, which is thrown.
void report_events(std::vector<ScanEvent>& events, std::vector<std::string>& cycles,
                   std::vector<ScanWarning>& warnings) {
  std::vector<std::pair<std::vector<std::size_t>, ScanEvent*>> ordered;
  ordered.reserve(events.size());
  for (ScanEvent& event : events) ordered.emplace_back(order_key(event.place), &event);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, event] : ordered) {
    switch (event->kind) {
      case EventKind::error:
        throw_file_error("scan", event->path, event->error);
      case EventKind::warning:
        warnings.push_back({std::move(event->path), event->error});
        break;
      case EventKind::cycle:
        cycles.push_back(std::move(event->path));
        break;
    }
  }
}

}  // namespace

// Examines the root and, when it is a directory, queues it as the scan's
// first task; false when there is nothing to list (a file, or a root at
// fault that the scan goes on past, kept as a warning).
bool start_at_root(SharedScan& shared, FileTree& tree, DescriptorCache& cache,
                   std::vector<ScanWarning>& warnings) {
  const std::string& path = tree.path;
  NodeSlot root_slot{tree.root, tree.physical ? &tree.root_facts : nullptr,
                     tree.physical ? &tree.root_target : nullptr};
  Examined root = examine(AT_FDCWD, path.c_str(), DT_UNKNOWN, shared.follow, root_slot);
  if (root.error != 0) {
    if (!goes_on_after(shared, root.error)) throw_file_error("scan", path, root.error);
    keep_in_place(AT_FDCWD, path.c_str(), shared.follow, root_slot);
    warnings.push_back({path, root.error});
    return false;
  }
  if (root.fd < 0) return false;
  shared.device = root.id.device;
  DirectoryRecord& record = tree.directories.emplace_back();
  record.id = root.id;
  record.has_id = true;
  record.early_digests = shared.early_digests;
  tree.root.listing = 0;
  shared.instances.emplace(root.id, &record);
  cache_adopt(cache, &record, root.fd, false);
  shared.queue.push_back({&record, &cache, ::gettid(), root.fd});
  shared.queued = 1;
  return true;
}

FileTree scan_tree(const std::string& path, const ScanOptions& options, DescriptorCache& cache,
                   std::vector<std::string>& cycles, std::vector<ScanWarning>& warnings) {
  ProgressLine* progress =
      options.progress != nullptr && options.progress->fd >= 0 ? options.progress : nullptr;
  FileTree tree;
  tree.path = path;
  tree.root.name = std::filesystem::path(path).filename().native();
  tree.physical = !options.follow_links;
  SharedScan shared{.tree = tree,
                    .cache = cache,
                    .helpers = options.threads > 1 ? options.threads - 1 : 0,
                    .follow = options.follow_links,
                    .keep_going = options.keep_going,
                    .one_file_system = options.one_file_system,
                    .exclude = make_exclude_patterns(options.exclude)};
  shared.early_limit = options.early_budget;
  shared.early_digests = options.early_digests != nullptr;
  shared.algorithm = options.early_digests;
  shared.known = options.follow_links ? nullptr : options.known_digests;
  tree.early_digests = shared.early_digests;
  if (!start_at_root(shared, tree, cache, warnings)) return tree;
  pid_t self = ::gettid();
  WorkerThreads helpers;
  start_workers(helpers, shared.helpers, run_helper, &shared);
  try {
    run_tasks(shared, {cache, shared.descriptors, self}, progress);
  } catch (...) {
    {
      std::lock_guard lock(shared.mutex);
      shared.out_of_memory = true;
      shared.failed = true;
    }
    {
      std::lock_guard lock(shared.queue_mutex);
      shared.done = true;
      shared.queue.clear();
    }
    shared.wake.notify_all();
    join_workers(helpers);
    throw;
  }
  join_workers(helpers);
  if (shared.out_of_memory) throw std::bad_alloc();
  tree.early_bytes = shared.early_held.load();
  if (!shared.events.empty()) report_events(shared.events, cycles, warnings);
  return tree;
}

FileTree scan_tree(const std::string& path, std::vector<std::string>& cycles, std::size_t threads,
                   DescriptorCache& cache, ProgressLine* progress, std::size_t early_budget) {
  std::vector<ScanWarning> warnings;
  return scan_tree(path, {.threads = threads, .progress = progress, .early_budget = early_budget},
                   cache, cycles, warnings);
}

FileTree scan_tree(const std::string& path) {
  DescriptorCache cache(path, plan_run().cache_capacity);
  std::vector<std::string> cycles;
  return scan_tree(path, cycles, 1, cache);
}

// How long a reader watches for the directory it needs before it sleeps.
constexpr int kReaderSpins = 2048;

struct ScanWindow {
  SharedScan shared;
  WorkerThreads threads{};
};

void StopScanWindow::operator()(ScanWindow* window) const {
  SharedScan& shared = window->shared;
  shared.halted.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(shared.queue_mutex);
    shared.stopping = true;
  }
  shared.wake.notify_all();
  join_workers(window->threads);
  delete window;
}

std::size_t window_budget() {
  std::size_t budget = kWindowEntries;
  if (long pages = ::sysconf(_SC_PHYS_PAGES); pages > 0) {
    budget = std::min(budget, static_cast<std::size_t>(pages) *
                                  static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) /
                                  kWindowMemoryShare);
  }
  return std::max<std::size_t>(budget, 1);
}

ScanWindowHandle start_window_scan(FileTree& tree, const ScanOptions& options,
                                   DescriptorCache& cache, std::size_t budget,
                                   std::vector<ScanWarning>& warnings) {
  const std::string& path = tree.path;
  tree.root.name = std::filesystem::path(path).filename().native();
  tree.physical = !options.follow_links;
  tree.early_digests = options.early_digests != nullptr;
  ScanWindowHandle window(
      new ScanWindow{SharedScan{.tree = tree,
                                .cache = cache,
                                .helpers = std::max<std::size_t>(options.threads, 1),
                                .follow = options.follow_links,
                                .keep_going = options.keep_going,
                                .one_file_system = options.one_file_system,
                                .exclude = make_exclude_patterns(options.exclude)}});
  SharedScan& shared = window->shared;
  shared.early_limit = options.early_budget;
  shared.early_digests = tree.early_digests;
  shared.algorithm = options.early_digests;
  shared.known = options.follow_links ? nullptr : options.known_digests;
  shared.window = std::max<std::size_t>(budget, 1);
  if (!start_at_root(shared, tree, cache, warnings)) return nullptr;
  pid_t self = ::gettid();
  shared.scanners = shared.helpers;
  std::size_t started = start_workers(window->threads, shared.helpers, run_helper, &shared);
  if (started < shared.helpers &&
      shared.scanners.fetch_sub(shared.helpers - started) == shared.helpers - started) {
    scan_is_over(shared);
  }
  if (started == 0) {
    // No thread to scan beside the reader: the whole tree, here.
    shared.window = std::numeric_limits<std::size_t>::max();
    {
      std::lock_guard lock(shared.mutex);
      shared.scan_over = false;
    }
    run_window_tasks(shared, {cache, shared.descriptors, self});
    if (shared.out_of_memory) throw std::bad_alloc();
  }
  return window;
}

const DirectoryRecord* window_directory(ScanWindow& window, const TreeNode& node, bool wait) {
  SharedScan& shared = window.shared;
  std::unique_lock lock(shared.mutex);
  DirectoryRecord& record = shared.tree.directories[node.listing];
  if (record.complete || !wait) return record.complete ? &record : nullptr;
  // The scan usually completes it within microseconds: watched a moment,
  // without the lock, before a sleep.
  lock.unlock();
  spin_while(kReaderSpins, [&record] {
    return !std::atomic_ref<bool>(record.complete).load(std::memory_order_acquire);
  });
  lock.lock();
  if (record.complete) return &record;
  {
    std::lock_guard queue_lock(shared.queue_mutex);
    shared.wanted.store(&record);
    // Only threads waiting for room may take it: those waiting for work
    // would find none.
    if (shared.waiting > 0 && !window_has_room(shared)) shared.wake.notify_all();
  }
  shared.reader_waiting = true;
  shared.reader_wake.wait(
      lock, [&] { return record.complete || shared.out_of_memory || shared.scan_over; });
  shared.reader_waiting = false;
  shared.wanted.store(nullptr);
  // A directory the scan dropped comes after the fault that ends the lines.
  FSJSON_ASSERT(record.complete || shared.out_of_memory);
  if (!record.complete) throw std::bad_alloc();
  return &record;
}

void window_release(ScanWindow& window, const DirectoryRecord* directory) {
  SharedScan& shared = window.shared;
  DirectoryRecord released;
  {
    std::lock_guard lock(shared.mutex);
    auto& record = const_cast<DirectoryRecord&>(*directory);
    auto [first, last] = shared.instances.equal_range(record.id);
    for (auto it = first; it != last; ++it) {
      if (it->second == directory) {
        shared.instances.erase(it);
        break;
      }
    }
    released.entries = std::move(record.entries);
    released.early = std::move(record.early);
    released.physical = std::move(record.physical);
    released.targets = std::move(record.targets);
    record.entries = {};
    record.early = {};
    record.physical = {};
    record.targets = {};
    std::atomic_ref<bool>(record.complete).store(false, std::memory_order_relaxed);
    ++record.generation;
    if (record.parent != nullptr) shared.free_records.push_back(record.node->listing);
  }
}

void window_enter(ScanWindow& window, const DirectoryRecord* directory) {
  SharedScan& shared = window.shared;
  std::size_t count = directory->entries.size();
  std::size_t before = shared.held.fetch_sub(count, std::memory_order_relaxed);
  if (before >= shared.window && before - count < shared.window) {
    std::lock_guard lock(shared.queue_mutex);
    if (shared.waiting > 0 && !shared.queue.empty()) shared.wake.notify_all();
  }
}

bool window_has_notices(const ScanWindow& window) {
  return window.shared.notice_count.load(std::memory_order_acquire) > 0;
}

void take_window_notices(ScanWindow& window, const DirectoryRecord* directory, std::size_t position,
                         std::vector<ScanNotice>& notices) {
  SharedScan& shared = window.shared;
  std::lock_guard lock(shared.mutex);
  auto [first, last] = shared.notices.equal_range({directory, position});
  std::size_t taken = 0;
  for (auto it = first; it != last; ++it, ++taken) notices.push_back(std::move(it->second));
  shared.notices.erase(first, last);
  shared.notice_count.fetch_sub(taken, std::memory_order_release);
}

std::size_t window_warnings(const ScanWindow& window) {
  return window.shared.warning_count.load(std::memory_order_relaxed);
}
