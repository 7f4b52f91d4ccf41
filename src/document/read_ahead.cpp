#include "document/read_ahead.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/node_members.h"
#include "document/read_ahead_pool.h"
#include "json/json_writer.h"
#include "walk/file_status.h"

namespace {

// Enough files ahead to keep every thread busy on small files, few enough
// that their bookkeeping stays small.
constexpr std::size_t kMaxSlots = 4096;
// Files whose node text may be larger than this are read by the writer when
// it reaches them, into its one buffer, and their text streams through the
// output: rendering them ahead costs more in fresh memory than it saves.
constexpr std::size_t kRenderLimit = std::size_t{1} << 20;
std::string repeat(const std::string& unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t count = 0; count < times; ++count) text += unit;
  return text;
}

// A text buffer's size: the bound for the node's text, rounded up to a power
// of two, so that a spare one fits the next files of about that size.
std::size_t text_room(const ReadAhead& ahead, const TreeNode& node, std::size_t size,
                      std::size_t depth) {
  return std::bit_ceil(std::max<std::size_t>(
      node_text_bound(node.name.size(), size, ahead.unit.size(), depth), std::size_t{512}));
}

std::size_t scan_size(const TreeNode& node) {
  return static_cast<std::size_t>(std::max<std::int64_t>(node.meta.size, 0));
}

// What a reader gave back since it last held the lock: the bytes of files
// rendered, which it counts there rather than taking the lock for each.
struct Freed {
  std::size_t bytes = 0;
};

// Once a text is rendered: the file's bytes are freed and the slot counts
// for what its text takes. Bytes freed are counted at the reader's next
// hold of the lock (until then the count is on the safe side); a text larger
// than its estimate is counted at once.
void count_rendered(ReadAhead& ahead, ReadSlot& slot, std::size_t text_capacity, Freed& freed) {
  if (text_capacity <= slot.held) {
    freed.bytes += slot.held - text_capacity;
  } else {
    std::lock_guard lock(ahead.mutex);
    ahead.held += text_capacity - slot.held;
    ahead.peak = std::max(ahead.peak, ahead.held + ahead.run_bytes);
  }
  slot.held = text_capacity;
}

// Under the lock: counts what the reader freed.
void give_back(ReadAhead& ahead, Freed& freed) {
  ahead.held -= freed.bytes;
  freed.bytes = 0;
}

// What a worker reads through. One with a descriptor table of its own
// reaches a slot's directory through its entry in the process's /proc
// table, once for each directory, and opens files in its own table.
struct ReaderTable {
  DescriptorDirectory descriptors{"/proc/thread-self/fd"};
  const DirectoryRecord* directory = nullptr;
  int directory_fd = -1;
  ReaderTable() = default;
  ReaderTable(const ReaderTable&) = delete;
  ReaderTable& operator=(const ReaderTable&) = delete;
  ~ReaderTable() {
    if (directory_fd >= 0) ::close(directory_fd);
  }
};

// The descriptor of the slot's directory in the reader's table, or -1 with
// errno set.
int reach_directory(const ReadAhead& ahead, const ReadSlot& slot, ReaderTable* table) {
  if (table == nullptr || slot.directory == nullptr) return slot.dir_fd;
  if (table->directory != slot.directory) {
    if (table->directory_fd >= 0) ::close(table->directory_fd);
    table->directory = nullptr;
    std::string entry = std::to_string(slot.dir_fd);
    table->directory_fd =
        ::openat(ahead.descriptors.fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table->directory_fd < 0) return -1;
    table->directory = slot.directory;
  }
  return table->directory_fd;
}

// Renders the node's document as the writer would write it: its object
// starts where the writer stands, two levels of indentation per level of
// the tree.
void render_slot(ReadAhead& ahead, ReadSlot& slot, const NodeFacts& facts, Freed& freed) {
  std::size_t room = text_room(ahead, *slot.node, scan_size(*slot.node), slot.depth);
  if (slot.text.capacity < room) slot.text = make_memory_sink(room);
  slot.text.size = 0;
  JsonWriter writer = make_json_writer(slot.text, ahead.unit, repeat(ahead.unit, 2 * slot.depth));
  write_node_head(writer, facts);
  write_node_tail(writer, facts, slot.node->name, slot.sequence, slot.parent);
  slot.rendered = true;
  slot.content.bytes.reset();
  count_rendered(ahead, slot, slot.text.capacity, freed);
}

// The descriptor of the directory the slot's file is read in, in `dir_fd`;
// false when the file is not to be read: gone, or its directory could not
// be reached (for lack of descriptors or memory: `content.error`).
bool reach_slot(const ReadAhead& ahead, ReadSlot& slot, ReaderTable* table, int& dir_fd) {
  if (slot.gone || slot.reach_error != 0) return false;
  dir_fd = reach_directory(ahead, slot, table);
  if (dir_fd < 0 && dir_fd != AT_FDCWD) {
    if (is_resource_error(errno)) slot.content.error = errno;
    slot.gone = slot.content.error == 0;
    return false;
  }
  return true;
}

// Digests the slot's file, through `reader`; runs without the lock, as
// read_slot does.
void digest_slot(ReadAhead& ahead, ReadSlot& slot, ReaderTable* table, DigestReader& reader) {
  slot.digested = true;
  slot.digest = std::make_unique<FileDigest>();
  if (slot.early) {
    slot.digest->regular = true;
    slot.digest->hex = digest_bytes(reader, *slot.early);
    return;
  }
  int dir_fd = -1;
  if (!reach_slot(ahead, slot, table, dir_fd)) return;
  const char* name = slot.directory == nullptr ? ahead.tree.path.c_str() : slot.node->name.c_str();
  const DescriptorDirectory& descriptors =
      table != nullptr ? table->descriptors : ahead.descriptors;
  // In a tree scanned without following links, a file swapped for a link
  // is not followed either.
  *slot.digest = digest_regular_file(dir_fd, name, reader, descriptors, !ahead.tree.physical);
  slot.content.error = slot.digest->error;
}

// Reads the slot's file and renders its node; runs without the lock, on a
// slot no other thread touches meanwhile. A file is read only up to the size
// the scan saw, which is what was counted for it: one that grew since is
// left for the writer.
void read_slot(ReadAhead& ahead, ReadSlot& slot, ReaderTable* table, Freed& freed) {
  if (slot.early) {
    slot.content.regular = true;
    slot.content.bytes = slot.early;
    render_slot(ahead, slot, NodeFacts{slot.node->meta, slot.node->type, slot.early, {}, true},
                freed);
    return;
  }
  int dir_fd = -1;
  if (!reach_slot(ahead, slot, table, dir_fd)) return;
  const char* name = slot.directory == nullptr ? ahead.tree.path.c_str() : slot.node->name.c_str();
  std::size_t size = scan_size(*slot.node);
  ContentBuffer buffer;  // counted in the slot's share
  const DescriptorDirectory& descriptors =
      table != nullptr ? table->descriptors : ahead.descriptors;
  slot.content = read_regular_file(dir_fd, name, buffer, descriptors,
                                   ReadOptions{.max_end = static_cast<std::int64_t>(size),
                                               .follow_links = !ahead.tree.physical});
  if (slot.content.error != 0 || slot.content.over_limit) return;
  NodeFacts facts{slot.node->meta, slot.node->type, std::nullopt, {}, true};
  if (slot.content.regular) {
    facts.meta = metadata_of(slot.content.status);
    facts.content = slot.content.bytes;
  }
  render_slot(ahead, slot, facts, freed);
}

void read_or_fail(ReadAhead& ahead, ReadSlot& slot, ReaderTable* table, DigestReader* reader,
                  Freed& freed) {
  if (slot.queued > ahead.failed_at.load(std::memory_order_relaxed)) return;
  try {
    if (ahead.algorithm != nullptr) {
      if (reader == nullptr) throw std::bad_alloc();
      digest_slot(ahead, slot, table, *reader);
    } else {
      read_slot(ahead, slot, table, freed);
    }
  } catch (...) {
    // Memory ran out on this thread: the writer reports it at this file.
    slot.content = {};
    slot.content.error = ENOMEM;
  }
  if (slot.content.error != 0) {
    std::uint64_t seen = ahead.failed_at.load(std::memory_order_relaxed);
    while (slot.queued < seen &&
           !ahead.failed_at.compare_exchange_weak(seen, slot.queued, std::memory_order_relaxed)) {
    }
  }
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

// How many of the files waiting a worker takes at once, under `mutex`: a
// share small enough to leave work for the others, at least one and at most
// 64.
std::size_t batch_size(const ReadAhead& ahead) {
  std::size_t waiting = ahead.slots.size() - ahead.next_to_take;
  return std::clamp<std::size_t>(waiting / (2 * ahead.workers), 1, 64);
}

void run_worker(ReadAhead& ahead) {
  // A table of its own only where /proc reaches both tables.
  bool own = kOwnTables && ahead.descriptors.fd >= 0 &&
             ::access("/proc/thread-self/fd", X_OK) == 0 && ::unshare(CLONE_FILES) == 0;
  if (own) {
    // The new table is a copy of the shared one: keep only the way back to
    // it (and the standard streams), so the copies neither count against the
    // limit nor hold directories open.
    auto kept = static_cast<unsigned>(ahead.descriptors.fd);
    if (kept > 3) (void)::close_range(3, kept - 1, 0);
    (void)::close_range(std::max(kept + 1, 3U), ~0U, 0);
  }
  std::optional<ReaderTable> table;
  if (own) table.emplace();
  ReaderTable* reader = table ? &*table : nullptr;
  std::optional<DigestReader> digester;
  if (ahead.algorithm != nullptr) digester.emplace(make_digest_reader(*ahead.algorithm));
  DigestReader* digest_reader = digester ? &*digester : nullptr;
  std::vector<ReadSlot*> taken;
  taken.reserve(64);
  Freed freed;
  std::unique_lock lock(ahead.mutex);
  for (;;) {
    ++ahead.idle;
    ahead.work.wait(lock, [&ahead] {
      return ahead.stopping || ahead.parts.next < ahead.parts.count ||
             ahead.runs.next < ahead.runs.open || ahead.next_to_take < ahead.slots.size();
    });
    --ahead.idle;
    if (ahead.stopping) return;
    // The writer waits for these: they go before files ahead.
    if (ahead.parts.next < ahead.parts.count) {
      std::size_t index = ahead.parts.next++;
      lock.unlock();
      read_part(ahead, index, own);
      lock.lock();
      continue;
    }
    if (ahead.runs.next < ahead.runs.open) {
      std::size_t index = ahead.runs.next++;
      lock.unlock();
      render_run(ahead.runs, index);
      lock.lock();
      continue;
    }
    std::size_t run = batch_size(ahead);
    taken.clear();
    for (std::size_t at = ahead.next_to_take; at < ahead.next_to_take + run; ++at) {
      ReadSlot& slot = ahead.slots[at];
      // Done from the start and left to the writer, who may be done with it
      // by the time this worker would look at it.
      if (slot.deferred) continue;
      slot.state.store(SlotState::taken, std::memory_order_relaxed);
      taken.push_back(&slot);
    }
    ahead.next_to_take += run;
    lock.unlock();
    for (ReadSlot* slot : taken) {
      read_or_fail(ahead, *slot, reader, digest_reader, freed);
      mark_done(*slot);
    }
    lock.lock();
    give_back(ahead, freed);
  }
}

void* run_worker_thread(void* argument) {
  try {
    run_worker(*static_cast<ReadAhead*>(argument));
  } catch (...) {
    // Memory ran out before this worker took a file: the others, and the
    // writer, read them.
  }
  return nullptr;
}

// Moves the walk ahead to the next regular file in document order; in
// digest mode, the next one the scan did not digest.
bool advance_cursor(ReadAhead& ahead) {
  if (ahead.cursor_done) return false;
  for (CursorStep step = cursor_next(ahead.cursor); step != CursorStep::end;
       step = cursor_next(ahead.cursor)) {
    if (step == CursorStep::node &&
        ahead.cursor.node->type == std::filesystem::file_type::regular &&
        !(ahead.algorithm != nullptr && early_digest(ahead.cursor.directory, *ahead.cursor.node))) {
      return true;
    }
  }
  ahead.cursor_done = true;
  return false;
}

// Pins the slot's directory in the cache, on the writer's thread, the only
// one that reaches directories again: the workers use its descriptor.
void pin_directory(ReadAhead& ahead, ReadSlot& slot) {
  if (slot.directory == nullptr) {
    slot.dir_fd = AT_FDCWD;
    return;
  }
  slot.dir_fd = cache_pin(ahead.cache, slot.directory);
  if (slot.dir_fd >= 0) {
    slot.pinned = true;
  } else if (is_resource_error(errno)) {
    slot.reach_error = errno;
  } else {
    slot.gone = true;
  }
}

// Queues files ahead until the budget or the number of slots is reached; at
// least one file is always queued, and one that would not fit the budget
// alone is left to the writer, so what is held never passes the budget. The cursor stands on the
// file that did not fit, if any. A file's cost is its bytes while they are
// read and the text of its node, unless a spare buffer large enough for the
// text is handed to it (already counted); 0 for a file left to the writer.
void fill(ReadAhead& ahead, bool& pending) {
  // One hold of the lock for the whole refill: workers are woken once it is done.
  std::lock_guard lock(ahead.mutex);
  for (;;) {
    if (!pending) {
      pending = advance_cursor(ahead);
      if (!pending) return;
    }
    const TreeNode& node = *ahead.cursor.node;
    const bool digest = ahead.algorithm != nullptr;
    std::size_t size = scan_size(node);
    std::size_t room = digest ? 0 : text_room(ahead, node, size, ahead.cursor.depth);
    // Too large to gain from rendering ahead, or to fit the budget at all:
    // the writer reads it into its own buffer, and every thread renders its
    // content in runs. So is a file the scan could not read, for the writer
    // to report. A digest fits whatever the size.
    bool deferred =
        node.early_error != 0 || (!digest && (room > kRenderLimit || size + room > ahead.budget));
    auto& spare = ahead.spare_texts;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t fitting = kNone;
    for (std::size_t at = spare.size(); !deferred && at-- > 0 && spare.size() - at <= 16;) {
      if (spare[at].capacity >= room) {
        fitting = at;
        break;
      }
    }
    auto early = early_content(ahead.cursor.directory, node);
    // The scan's bytes are counted in the tree already.
    std::size_t read_cost = early ? 0 : size;
    std::size_t cost = deferred ? 0 : fitting != kNone ? read_cost : read_cost + room;
    // A digest's bytes go through its reader's buffer, counted once for all.
    if (digest) cost = deferred ? 0 : sizeof(ReadSlot);
    // Spare buffers that would not be used give way to files to read.
    while (ahead.held + cost > ahead.budget && spare.size() > (fitting != kNone ? 1 : 0)) {
      if (fitting == spare.size() - 1) {
        std::swap(spare[fitting], spare[fitting - 1]);
        --fitting;
      }
      ahead.held -= spare.back().capacity;
      ahead.spare_bytes -= spare.back().capacity;
      spare.pop_back();
    }
    bool new_directory = !early && (ahead.slots.empty() || ahead.slots.back().early ||
                                    ahead.slots.back().directory != ahead.cursor.directory);
    if (!ahead.slots.empty() &&
        (ahead.held + cost > ahead.budget || ahead.slots.size() >= kMaxSlots ||
         (new_directory && ahead.pinned_directories >= ahead.max_directories))) {
      return;
    }
    ReadSlot& slot = ahead.slots.emplace_back();
    slot.node = &node;
    slot.directory = ahead.cursor.directory;
    slot.queued = ahead.next_queued++;
    slot.sequence = ahead.cursor.sequence;
    slot.parent = ahead.cursor.parent;
    slot.depth = ahead.cursor.depth;
    slot.held = cost;
    slot.deferred = deferred;
    slot.early = early;
    if (early) {
      slot.dir_fd = -1;
    } else if (new_directory) {
      pin_directory(ahead, slot);
      ++ahead.pinned_directories;
    } else {
      // The run of files in one directory shares its first file's pin.
      const ReadSlot& first = ahead.slots[ahead.slots.size() - 2];
      slot.dir_fd = first.dir_fd;
      slot.pinned = first.pinned;
      slot.gone = first.gone;
      slot.reach_error = first.reach_error;
    }
    if (fitting != kNone) {
      slot.text = std::move(spare[fitting]);
      slot.held += slot.text.capacity;
      ahead.spare_bytes -= slot.text.capacity;
      spare[fitting] = std::move(spare.back());
      spare.pop_back();
    }
    if (deferred) slot.state.store(SlotState::done, std::memory_order_relaxed);
    ahead.held += cost;
    ahead.peak = std::max(ahead.peak, ahead.held + ahead.run_bytes);
    pending = false;
  }
}

// Refills once the queue has run down by half, so that workers are woken
// once for many files rather than once for each.
void top_up(ReadAhead& ahead, bool& pending, bool force) {
  std::size_t before = 0;
  {
    std::lock_guard lock(ahead.mutex);
    // Spare buffers are not files waiting: they do not hold a refill back.
    if (!force &&
        (ahead.slots.size() > kMaxSlots / 2 || ahead.held - ahead.spare_bytes > ahead.budget / 2)) {
      return;
    }
    before = ahead.slots.size();
  }
  fill(ahead, pending);
  std::size_t wake = 0;
  {
    std::lock_guard lock(ahead.mutex);
    // One worker for each batch of the new files it would take: few files
    // when the budget holds the queue short, up to 64 when it is long.
    std::size_t batch = batch_size(ahead);
    wake = std::min(ahead.idle, (ahead.slots.size() - before + batch - 1) / batch);
  }
  for (std::size_t woken = 0; woken < wake; ++woken) ahead.work.notify_one();
}

}  // namespace

std::size_t read_ahead_budget() {
  std::size_t budget = kReadAheadBudget;
  if (long pages = ::sysconf(_SC_PHYS_PAGES); pages > 0) {
    budget = std::min(budget, static_cast<std::size_t>(pages) *
                                  static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 16);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return budget;
  return std::min<std::size_t>(budget, static_cast<std::size_t>(limit.rlim_cur / 8));
}

std::size_t mapped_bytes(std::size_t fallback) {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  char text[64] = {};
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return fallback;
  std::size_t pages = 0;
  for (const char* at = text; *at >= '0' && *at <= '9'; ++at) {
    pages = pages * 10 + static_cast<std::size_t>(*at - '0');
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

// A quarter of `budget` for the writer's files, no less than a part to read.
DocumentShare split(std::size_t threads, std::size_t budget) {
  std::size_t whole = std::max(budget / 4, kPartBytes);
  return {threads, budget - std::min(budget, whole), whole};
}

}  // namespace

DocumentShare document_share(std::size_t threads, std::size_t writer_bytes) {
  std::size_t budget = read_ahead_budget();
  rlimit limit{};
  if (threads <= 1 || ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return split(threads, budget);
  }
  auto space = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t taken = mapped_bytes(space) + writer_bytes;
  std::size_t left = space > taken ? space - taken : 0;
  std::size_t stacks = (threads - 1) * kWorkerStack;
  if (left < 2 * stacks) return split(1, budget);
  return split(threads, std::min(budget, (left - stacks) / 4));
}

ReadAhead::ReadAhead(const FileTree& walked, DescriptorCache& directories,
                     const DescriptorDirectory& descriptor_directory, std::string_view indent_unit,
                     std::size_t helpers, std::size_t byte_budget,
                     const DigestAlgorithm* digest_algorithm)
    : tree(walked),
      cache(directories),
      descriptors(descriptor_directory),
      unit(indent_unit),
      algorithm(digest_algorithm),
      budget(byte_budget),
      cursor(make_cursor(walked)) {
  if (algorithm != nullptr) {
    // Every reader's buffers, the writer's among them, held for the run.
    writer_reader.emplace(make_digest_reader(*algorithm));
    held = (std::max<std::size_t>(helpers, 1) + 1) * kDigestReaderBytes;
    budget = held + std::max(budget, kMaxSlots * sizeof(ReadSlot));
    peak = held;
  }
  // The window of a large file's runs, beside the budget, when two or more
  // fit in a third of it (a quarter of the document's, whose writer holds
  // the rest).
  std::size_t window = std::min({2 * (helpers + 1), kMaxRuns, budget / 3 / kRunText});
  if (window >= 2) runs.window_size = window;
  spare_limit = budget;
  // Half the cache for the queue's directories, so the writer's own reads
  // find room.
  max_directories = std::max<std::size_t>(directories.capacity / 2, 1);
  fill(*this, cursor_pending);
  workers = std::max<std::size_t>(helpers, 1);
  start_workers(threads, helpers, run_worker_thread, this);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  work.notify_all();
  join_workers(threads);
}

void StopReadAhead::operator()(ReadAhead* ahead) const { delete ahead; }

ReadAheadPool start_read_ahead(const FileTree& tree, DescriptorCache& cache,
                               const DescriptorDirectory& descriptors, std::string_view unit,
                               std::size_t helpers, std::size_t budget,
                               const DigestAlgorithm* digests) {
  return ReadAheadPool(new ReadAhead(tree, cache, descriptors, unit, helpers, budget, digests));
}

std::size_t read_ahead_peak(const ReadAhead& ahead) { return ahead.peak; }

bool slot_waiting(const ReadAhead& ahead) { return ahead.claimed < ahead.slots.size(); }

namespace {

ReadSlot& claim_slot(ReadAhead& ahead) {
  if (ahead.claimed == ahead.slots.size()) top_up(ahead, ahead.cursor_pending, true);
  ReadSlot& front = ahead.slots[ahead.claimed];
  // Rather than wait for the front file, read the next ones no worker has
  // taken yet: with few CPUs the writer is one of the readers.
  Freed freed;
  while (front.state.load(std::memory_order_acquire) != SlotState::done) {
    ReadSlot* next = nullptr;
    {
      std::lock_guard lock(ahead.mutex);
      give_back(ahead, freed);
      while (ahead.next_to_take < ahead.slots.size() && ahead.slots[ahead.next_to_take].deferred) {
        ++ahead.next_to_take;
      }
      if (ahead.next_to_take < ahead.slots.size()) {
        next = &ahead.slots[ahead.next_to_take++];
        next->state.store(SlotState::taken, std::memory_order_relaxed);
      }
    }
    if (next == nullptr) break;
    read_or_fail(ahead, *next, nullptr, ahead.writer_reader ? &*ahead.writer_reader : nullptr,
                 freed);
    next->state.store(SlotState::done, std::memory_order_release);
  }
  if (freed.bytes != 0) {
    std::lock_guard lock(ahead.mutex);
    give_back(ahead, freed);
  }
  for (SlotState state = front.state.load(std::memory_order_acquire); state != SlotState::done;
       state = front.state.load(std::memory_order_acquire)) {
    front.state.wait(state, std::memory_order_acquire);
  }
  ++ahead.claimed;
  return front;
}

}  // namespace

ClaimedFile claim_file(ReadAhead& ahead) {
  const ReadSlot& slot = claim_slot(ahead);
  ClaimedFile file;
  file.reach_error = slot.reach_error;
  file.error = slot.content.error;
  file.read_now = slot.deferred || slot.content.over_limit;
  file.changed = slot.content.changed;
  file.read_error = slot.content.regular ? slot.content.read_error : 0;
  if (slot.rendered) file.text = sink_view(slot.text);
  if (slot.digested) file.digest = slot.digest.get();
  return file;
}

void release_slots(ReadAhead& ahead, std::size_t count) {
  if (count == 0) return;
  {
    std::lock_guard lock(ahead.mutex);
    for (; count > 0; --count) {
      ReadSlot& slot = ahead.slots.front();
      // The last file of its directory's run gives the run's pin back.
      if (!slot.early && (ahead.slots.size() == 1 || ahead.slots[1].early ||
                          ahead.slots[1].directory != slot.directory)) {
        if (slot.pinned) cache_unpin(ahead.cache, slot.directory);
        --ahead.pinned_directories;
      }
      if (slot.rendered && ahead.spare_bytes + slot.text.capacity <= ahead.spare_limit) {
        // Kept, and still counted, for a worker to render into again.
        ahead.spare_bytes += slot.text.capacity;
        ahead.spare_texts.push_back(std::move(slot.text));
      } else {
        ahead.held -= slot.held;
      }
      ahead.slots.pop_front();
      --ahead.claimed;
      if (ahead.next_to_take > 0) --ahead.next_to_take;
    }
  }
  top_up(ahead, ahead.cursor_pending, false);
}
