#include "tree/read_ahead.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "json/json_writer.h"
#include "tree/file_status.h"
#include "tree/node_members.h"

namespace {

// Enough files ahead to keep every thread busy on small files, few enough
// that their bookkeeping stays small.
constexpr std::size_t kMaxSlots = 4096;
// Small files are rendered whole by the workers, into buffers of at most
// this size that are used again; their text is what the writer would spend
// its time on.
constexpr std::size_t kSpareTextLimit = std::size_t{64} << 10;
// Larger files are read by the writer when it reaches them, into its one
// buffer: reading them ahead into buffers of their own costs more in fresh
// memory than it saves, and their formatting streams through the output.
constexpr std::size_t kReadAheadFileLimit = std::size_t{1} << 20;
// Directory descriptors the queued files may hold at once, and at most a
// quarter of the process's limit, so the walk and the reads keep room.
constexpr std::size_t kMaxDirectories = 64;

std::size_t directory_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMaxDirectories;
  return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 1, kMaxDirectories));
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t count = 0; count < times; ++count) text += unit;
  return text;
}

// The bytes the rendered content of `size` bytes takes at most: each
// element is up to three digits after its separator.
std::size_t rendered_size(const ReadAhead& ahead, std::int64_t size, std::size_t depth) {
  std::size_t separator = ahead.unit.empty() ? 1 : 2 + ahead.unit.size() * (2 * depth + 2);
  return static_cast<std::size_t>(size) * (separator + 3) + separator + 2;
}

void release_directory(ReadAhead& ahead, std::list<SharedDirectory>::iterator directory) {
  if (--directory->users != 0) return;
  if (directory->fd >= 0) ::close(directory->fd);
  ahead.directories.erase(directory);
}

// What a worker reads through. A worker with a descriptor table of its own
// reaches each directory again through /proc, once per directory, and opens
// files in its own table, so threads do not contend for one table's lock
// with every open and close.
struct ReaderTable {
  DescriptorDirectory descriptors{"/proc/thread-self/fd"};
  int directory_fd = -1;
  std::uint64_t directory = 0;
  ReaderTable() = default;
  ReaderTable(const ReaderTable&) = delete;
  ReaderTable& operator=(const ReaderTable&) = delete;
  ~ReaderTable() {
    if (directory_fd >= 0) ::close(directory_fd);
  }
};

// Reads the slot's file and, when it is to be, renders its node; runs
// without the lock, on a slot no other thread touches meanwhile. Ahead of
// the writer, a file is read only up to the size the scan saw, which is
// what the budget counted: one that grew since is left for the writer.
void read_slot(const ReadAhead& ahead, ReadSlot& slot, ReaderTable* table, ContentBuffer& scratch,
               bool ahead_of_writer) {
  if (!slot.reachable || (slot.deferred && ahead_of_writer)) return;
  std::int64_t max_end =
      ahead_of_writer ? std::max<std::int64_t>(slot.node->meta.size, 0) : kNoReadLimit;
  // Content to be rendered, or written right away, is read into the
  // reader's own buffer, used again for the next file; content kept as bytes
  // until the writer gets there needs a buffer of its own.
  ContentBuffer& buffer = slot.render || !ahead_of_writer ? scratch : slot.buffer;
  const SharedDirectory& directory = *slot.directory;
  if (table == nullptr) {
    slot.content = read_regular_file(directory.fd, slot.name, buffer, ahead.descriptors, max_end);
  } else {
    // The shared table's descriptors are reached through the process's
    // /proc entry; files are located and opened in this thread's own table.
    if (directory.fd != AT_FDCWD && table->directory != directory.serial) {
      if (table->directory_fd >= 0) ::close(table->directory_fd);
      std::string entry = std::to_string(directory.fd);
      table->directory_fd =
          ::openat(ahead.descriptors.fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      table->directory = directory.serial;
      if (table->directory_fd < 0) {
        int error = errno;
        table->directory = 0;
        if (is_resource_error(error)) slot.content.error = error;
        return;
      }
    }
    int dir_fd = directory.fd == AT_FDCWD ? AT_FDCWD : table->directory_fd;
    slot.content = read_regular_file(dir_fd, slot.name, buffer, table->descriptors, max_end);
  }
  if (!slot.render || slot.content.error != 0 || slot.content.over_limit) return;
  // The node's document as the writer would write it: its object starts
  // where the writer stands, two levels of indentation per level of the tree.
  std::size_t length = slot.content.bytes ? slot.content.bytes->size() : 0;
  std::size_t room = rendered_size(ahead, static_cast<std::int64_t>(length), slot.depth) + 512;
  if (slot.text.capacity < room) slot.text = make_memory_sink(room);
  slot.text.size = 0;
  NodeFacts facts{slot.node->meta, slot.node->type, std::nullopt, {}, true};
  if (slot.content.regular) {
    facts.meta = metadata_of(slot.content.status);
    facts.content = slot.content.bytes;
  }
  JsonWriter writer = make_json_writer(slot.text, ahead.unit, repeat(ahead.unit, 2 * slot.depth));
  write_node_head(writer, facts);
  write_node_tail(writer, facts, slot.node->name, slot.inode, slot.parent);
  slot.rendered = true;
  slot.content.bytes.reset();
}

void mark_done(ReadSlot& slot) {
  slot.state.store(SlotState::done, std::memory_order_release);
  slot.state.notify_one();
}

// ThreadSanitizer keeps one record per descriptor number for the whole
// process, so descriptor tables of their own would read to it as races.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnTables = false;
#else
constexpr bool kOwnTables = true;
#endif

void run_worker(ReadAhead& ahead, std::size_t workers) {
  // A table of its own only where /proc reaches both tables.
  bool own = kOwnTables && ahead.descriptors.fd >= 0 &&
             ::access("/proc/thread-self/fd", X_OK) == 0 && ::unshare(CLONE_FILES) == 0;
  if (own) {
    // The new table is a copy of the shared one: keep only the way back to
    // it (and the standard streams), so the copies neither count against the
    // limit nor hold directories.
    auto kept = static_cast<unsigned>(ahead.descriptors.fd);
    if (kept > 3) (void)::close_range(3, kept - 1, 0);
    (void)::close_range(std::max(kept + 1, 3U), ~0U, 0);
  }
  std::optional<ReaderTable> table;
  if (own) table.emplace();
  ReaderTable* reader = own ? &*table : nullptr;
  ContentBuffer scratch;
  std::unique_lock lock(ahead.mutex);
  for (;;) {
    ++ahead.idle;
    ahead.work.wait(lock,
                    [&ahead] { return ahead.stopping || ahead.next_to_take < ahead.slots.size(); });
    --ahead.idle;
    if (ahead.stopping) return;
    std::size_t waiting = ahead.slots.size() - ahead.next_to_take;
    std::size_t run = std::clamp<std::size_t>(waiting / (2 * workers), 1, 64);
    std::size_t first = ahead.next_to_take;
    ahead.next_to_take += run;
    std::vector<ReadSlot*> taken;
    taken.reserve(run);
    for (std::size_t at = first; at < first + run; ++at) {
      ReadSlot& slot = ahead.slots[at];
      slot.state.store(SlotState::taken, std::memory_order_relaxed);
      if (slot.render && !ahead.spare_texts.empty()) {
        slot.text = std::move(ahead.spare_texts.back());
        ahead.spare_texts.pop_back();
      }
      taken.push_back(&slot);
    }
    lock.unlock();
    for (ReadSlot* slot : taken) {
      read_slot(ahead, *slot, reader, scratch, true);
      mark_done(*slot);
    }
    lock.lock();
  }
}

void release_cursor_directory(ReadAhead& ahead, CursorLevel& level) {
  if (!level.has_directory) return;
  std::lock_guard lock(ahead.mutex);
  release_directory(ahead, level.directory);
  level.has_directory = false;
}

// Moves the walk ahead to the next regular file in document order.
const TreeNode* advance_cursor(ReadAhead& ahead, std::size_t& depth) {
  const FileTree& tree = ahead.tree;
  if (!ahead.cursor_started) {
    ahead.cursor_started = true;
    ahead.next_inode = 1;
    if (tree.root.type == std::filesystem::file_type::regular) {
      depth = 0;
      ahead.pending_inode = 0;
      ahead.pending_parent = 0;
      return &tree.root;
    }
    if (tree.root.listing == TreeNode::kNoListing) return nullptr;
    ahead.cursor.push_back({&tree.listings[tree.root.listing], 0, 1, 0});
    chain_push(ahead.chain, tree.path);
  }
  while (!ahead.cursor.empty()) {
    CursorLevel& level = ahead.cursor.back();
    if (level.next == level.entries->size()) {
      release_cursor_directory(ahead, level);
      ahead.cursor.pop_back();
      chain_pop(ahead.chain);
      continue;
    }
    const TreeNode& node = (*level.entries)[level.next++];
    std::int32_t inode = ahead.next_inode++;
    if (node.type == std::filesystem::file_type::regular) {
      depth = level.depth;
      ahead.pending_inode = inode;
      ahead.pending_parent = level.directory_inode;
      return &node;
    }
    if (node.listing != TreeNode::kNoListing && !tree.listings[node.listing].empty()) {
      // Files queued from this level keep its descriptor; the walk ahead
      // does not, so descriptors do not pile up with depth.
      release_cursor_directory(ahead, level);
      std::size_t below = level.depth + 1;
      ahead.cursor.push_back({&tree.listings[node.listing], 0, below, inode});
      chain_push(ahead.chain, node.name);
    }
  }
  return nullptr;
}

void queue_slot(ReadAhead& ahead, const TreeNode& node, std::size_t depth, std::size_t cost,
                bool render, bool deferred) {
  std::int32_t inode = ahead.pending_inode;
  std::int32_t parent = ahead.pending_parent;
  bool is_root = &node == &ahead.tree.root;
  bool reachable = true;
  int reach_error = 0;
  int fd = AT_FDCWD;
  if (!is_root && !ahead.cursor.back().has_directory) {
    fd = chain_fd(ahead.chain);
    if (fd >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      reachable = false;
      reach_error = is_resource_error(errno) ? errno : 0;
    }
  }
  // Filled in under the lock: a worker may take it as soon as it is there.
  std::lock_guard lock(ahead.mutex);
  ReadSlot& slot = ahead.slots.emplace_back();
  slot.node = &node;
  slot.name = is_root ? ahead.tree.path.c_str() : node.name.c_str();
  slot.depth = depth;
  slot.inode = inode;
  slot.parent = parent;
  slot.held = cost;
  slot.render = render;
  slot.deferred = deferred;
  slot.reachable = reachable;
  slot.reach_error = reach_error;
  if (!reachable) return;
  if (is_root) {
    slot.directory =
        ahead.directories.insert(ahead.directories.end(), {AT_FDCWD, 1, ++ahead.directories_made});
    return;
  }
  CursorLevel& level = ahead.cursor.back();
  if (!level.has_directory) {
    level.directory =
        ahead.directories.insert(ahead.directories.end(), {fd, 1, ++ahead.directories_made});
    level.has_directory = true;
  }
  ++level.directory->users;
  slot.directory = level.directory;
}

// Queues files ahead until the budget, the number of slots or of
// descriptors is reached; at least one file is always queued, however large.
void fill(ReadAhead& ahead) {
  for (;;) {
    if (ahead.pending == nullptr) {
      ahead.pending = advance_cursor(ahead, ahead.pending_depth);
      if (ahead.pending == nullptr) return;
    }
    std::size_t size =
        static_cast<std::size_t>(std::max<std::int64_t>(ahead.pending->meta.size, 0));
    std::size_t text = rendered_size(ahead, ahead.pending->meta.size, ahead.pending_depth);
    bool deferred = size > kReadAheadFileLimit;
    bool render = !deferred && text <= kSpareTextLimit;
    std::size_t cost = deferred ? 0 : size + (render ? text : 0);
    if (!ahead.slots.empty()) {
      if (ahead.held + cost > ahead.budget || ahead.slots.size() >= kMaxSlots) return;
      std::lock_guard lock(ahead.mutex);
      if (ahead.directories.size() >= ahead.max_directories) return;
    }
    queue_slot(ahead, *ahead.pending, ahead.pending_depth, cost, render, deferred);
    ahead.held += cost;
    ahead.pending = nullptr;
  }
}

// Refills once the queue has run down by half, so that workers are woken
// once for many files rather than once for each.
void top_up(ReadAhead& ahead) {
  if (ahead.slots.size() > kMaxSlots / 2 || ahead.held > ahead.budget / 2) return;
  std::size_t before = ahead.slots.size();
  fill(ahead);
  if (ahead.slots.size() == before) return;
  bool wake = false;
  {
    std::lock_guard lock(ahead.mutex);
    wake = ahead.idle > 0;
  }
  if (wake) ahead.work.notify_all();
}

}  // namespace

ReadAhead::ReadAhead(const FileTree& walked, std::string_view indent_unit, std::size_t helpers,
                     std::size_t byte_budget)
    : tree(walked), unit(indent_unit), budget(byte_budget), max_directories(directory_limit()) {
  fill(*this);
  // Room for every thread first, as a vector that grew once some had
  // started would leave them joinable when its allocation failed.
  threads.reserve(helpers);
  try {
    for (std::size_t count = 0; count < helpers; ++count) {
      threads.emplace_back(run_worker, std::ref(*this), helpers);
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the writer reads what none has taken.
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  work.notify_all();
  for (std::thread& thread : threads) thread.join();
  for (const SharedDirectory& directory : directories) {
    if (directory.fd >= 0) ::close(directory.fd);
  }
}

ReadSlot& claim_slot(ReadAhead& ahead) {
  if (ahead.slots.empty()) top_up(ahead);
  ReadSlot& front = ahead.slots.front();
  // Rather than wait for the front file, read the next ones no worker has
  // taken yet: with few CPUs the writer is one of the readers.
  while (front.state.load(std::memory_order_acquire) != SlotState::done) {
    ReadSlot* next = nullptr;
    {
      std::lock_guard lock(ahead.mutex);
      if (ahead.next_to_take < ahead.slots.size()) {
        next = &ahead.slots[ahead.next_to_take++];
        next->state.store(SlotState::taken, std::memory_order_relaxed);
      }
    }
    if (next == nullptr) break;
    read_slot(ahead, *next, nullptr, ahead.scratch, true);
    next->state.store(SlotState::done, std::memory_order_release);
  }
  for (SlotState state = front.state.load(std::memory_order_acquire); state != SlotState::done;
       state = front.state.load(std::memory_order_acquire)) {
    front.state.wait(state, std::memory_order_acquire);
  }
  if (front.deferred || front.content.over_limit) {
    // Large, or grown since the scan: read now, as the file being written.
    front.render = false;
    front.content = {};
    read_slot(ahead, front, nullptr, ahead.scratch, false);
  }
  return front;
}

void release_slot(ReadAhead& ahead) {
  {
    std::lock_guard lock(ahead.mutex);
    ReadSlot& slot = ahead.slots.front();
    ahead.held -= slot.held;
    if (slot.reachable) release_directory(ahead, slot.directory);
    if (slot.text.capacity != 0 && slot.text.capacity <= kSpareTextLimit &&
        ahead.spare_texts.size() < kMaxSlots) {
      ahead.spare_texts.push_back(std::move(slot.text));
    }
    ahead.slots.pop_front();
    --ahead.next_to_take;
  }
  top_up(ahead);
}
