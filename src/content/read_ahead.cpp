#include "content/read_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/node_members.h"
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

std::size_t scan_size(const TreeNode& node) {
  return static_cast<std::size_t>(std::max<std::int64_t>(node.meta.size, 0));
}

// Once a text is rendered: the file's bytes are freed and the slot counts
// for what its text takes.
void count_rendered(ReadAhead& ahead, ReadSlot& slot, std::size_t text_capacity) {
  std::lock_guard lock(ahead.mutex);
  ahead.held = ahead.held - slot.held + text_capacity;
  ahead.peak = std::max(ahead.peak, ahead.held);
  slot.held = text_capacity;
}

// Reads the slot's file and renders its node; runs without the lock, on a
// slot no other thread touches meanwhile. A file is read only up to the size
// the scan saw, which is what was counted for it: one that grew since is
// left for the writer.
void read_slot(ReadAhead& ahead, ReadSlot& slot) {
  const char* name = slot.directory == nullptr ? ahead.tree.path.c_str() : slot.node->name.c_str();
  std::optional<PinnedDirectory> pinned;
  int dir_fd = AT_FDCWD;
  if (slot.directory != nullptr) {
    pinned.emplace(ahead.cache, slot.directory);
    dir_fd = pinned->fd;
    if (dir_fd < 0) {
      if (is_resource_error(errno)) {
        slot.content.error = errno;
      } else {
        slot.gone = true;
      }
      return;
    }
  }
  std::size_t size = scan_size(*slot.node);
  ContentBuffer buffer;  // counted in the slot's share
  slot.content =
      read_regular_file(dir_fd, name, buffer, ahead.descriptors, static_cast<std::int64_t>(size));
  pinned.reset();
  if (slot.content.error != 0 || slot.content.over_limit) return;
  NodeFacts facts{slot.node->meta, slot.node->type, std::nullopt, {}, true};
  if (slot.content.regular) {
    facts.meta = metadata_of(slot.content.status);
    facts.content = slot.content.bytes;
  }
  // The node's document as the writer would write it: its object starts
  // where the writer stands, two levels of indentation per level of the tree.
  std::size_t room = node_text_bound(slot.node->name.size(), size, ahead.unit.size(), slot.depth);
  if (slot.text.capacity < room) slot.text = make_memory_sink(room);
  slot.text.size = 0;
  JsonWriter writer = make_json_writer(slot.text, ahead.unit, repeat(ahead.unit, 2 * slot.depth));
  write_node_head(writer, facts);
  write_node_tail(writer, facts, slot.node->name, slot.inode, slot.parent);
  slot.rendered = true;
  slot.content.bytes.reset();
  count_rendered(ahead, slot, slot.text.capacity);
}

void read_or_fail(ReadAhead& ahead, ReadSlot& slot) {
  if (slot.deferred || slot.sequence > ahead.failed_at.load(std::memory_order_relaxed)) return;
  try {
    read_slot(ahead, slot);
  } catch (const std::bad_alloc&) {
    slot.content = {};
    slot.content.error = ENOMEM;
  }
  if (slot.content.error != 0) {
    std::uint64_t seen = ahead.failed_at.load(std::memory_order_relaxed);
    while (slot.sequence < seen &&
           !ahead.failed_at.compare_exchange_weak(seen, slot.sequence, std::memory_order_relaxed)) {
    }
  }
}

void mark_done(ReadSlot& slot) {
  slot.state.store(SlotState::done, std::memory_order_release);
  slot.state.notify_one();
}

void run_worker(ReadAhead& ahead) {
  std::vector<ReadSlot*> taken;
  taken.reserve(64);
  std::unique_lock lock(ahead.mutex);
  for (;;) {
    ++ahead.idle;
    ahead.work.wait(lock,
                    [&ahead] { return ahead.stopping || ahead.next_to_take < ahead.slots.size(); });
    --ahead.idle;
    if (ahead.stopping) return;
    std::size_t waiting = ahead.slots.size() - ahead.next_to_take;
    std::size_t run = std::clamp<std::size_t>(waiting / (2 * ahead.workers), 1, 64);
    taken.clear();
    for (std::size_t at = ahead.next_to_take; at < ahead.next_to_take + run; ++at) {
      ReadSlot& slot = ahead.slots[at];
      slot.state.store(SlotState::taken, std::memory_order_relaxed);
      taken.push_back(&slot);
    }
    ahead.next_to_take += run;
    lock.unlock();
    for (ReadSlot* slot : taken) {
      read_or_fail(ahead, *slot);
      mark_done(*slot);
    }
    lock.lock();
  }
}

void* run_worker_thread(void* argument) {
  run_worker(*static_cast<ReadAhead*>(argument));
  return nullptr;
}

// Moves the walk ahead to the next regular file in document order.
bool advance_cursor(ReadAhead& ahead) {
  if (ahead.cursor_done) return false;
  for (CursorStep step = cursor_next(ahead.cursor); step != CursorStep::end;
       step = cursor_next(ahead.cursor)) {
    if (step == CursorStep::node &&
        ahead.cursor.node->type == std::filesystem::file_type::regular) {
      return true;
    }
  }
  ahead.cursor_done = true;
  return false;
}

// Queues files ahead until the budget or the number of slots is reached; at
// least one file is always queued, and one that would not fit the budget
// alone is left to the writer, so what is held never passes the budget. The cursor stands on the
// file that did not fit, if any. A file's cost is its bytes while they are
// read and the text of its node, unless a spare buffer large enough for the
// text is handed to it (already counted); 0 for a file left to the writer.
void fill(ReadAhead& ahead, bool& pending) {
  for (;;) {
    if (!pending) {
      pending = advance_cursor(ahead);
      if (!pending) return;
    }
    const TreeNode& node = *ahead.cursor.node;
    std::size_t size = scan_size(node);
    std::size_t room =
        node_text_bound(node.name.size(), size, ahead.unit.size(), ahead.cursor.depth);
    // Too large to gain from rendering ahead, or to fit the budget at all:
    // the writer streams its text from its own buffer.
    bool deferred = room > kRenderLimit || size + room > ahead.budget;
    std::lock_guard lock(ahead.mutex);
    auto& spare = ahead.spare_texts;
    std::size_t fitting = spare.size();
    for (std::size_t at = spare.size(); !deferred && at-- > 0 && spare.size() - at <= 16;) {
      if (spare[at].capacity >= room) {
        fitting = at;
        break;
      }
    }
    std::size_t cost = deferred ? 0 : fitting < spare.size() ? size : size + room;
    // Spare buffers that would not be used give way to files to read,
    // oldest first.
    std::size_t dropped = 0;
    while (ahead.held + cost > ahead.budget && dropped < spare.size() && dropped != fitting) {
      ahead.held -= spare[dropped].capacity;
      ahead.spare_bytes -= spare[dropped].capacity;
      ++dropped;
    }
    if (!ahead.slots.empty() &&
        (ahead.held + cost > ahead.budget || ahead.slots.size() >= kMaxSlots)) {
      spare.erase(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(dropped));
      return;
    }
    ReadSlot& slot = ahead.slots.emplace_back();
    slot.node = &node;
    slot.directory = ahead.cursor.directory;
    slot.sequence = ahead.next_sequence++;
    slot.inode = ahead.cursor.inode;
    slot.parent = ahead.cursor.parent;
    slot.depth = ahead.cursor.depth;
    slot.held = cost;
    slot.deferred = deferred;
    if (fitting < spare.size() && !deferred) {
      slot.text = std::move(spare[fitting]);
      slot.held += slot.text.capacity;
      ahead.spare_bytes -= slot.text.capacity;
      spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(fitting));
    }
    spare.erase(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (deferred) slot.state.store(SlotState::done, std::memory_order_relaxed);
    ahead.held += cost;
    ahead.peak = std::max(ahead.peak, ahead.held);
    pending = false;
  }
}

// Refills once the queue has run down by half, so that workers are woken
// once for many files rather than once for each.
void top_up(ReadAhead& ahead, bool& pending, bool force) {
  std::size_t before = 0;
  {
    std::lock_guard lock(ahead.mutex);
    if (!force && (ahead.slots.size() > kMaxSlots / 2 || ahead.held > ahead.budget / 2)) return;
    before = ahead.slots.size();
  }
  fill(ahead, pending);
  std::size_t idle = 0;
  std::size_t added = 0;
  {
    std::lock_guard lock(ahead.mutex);
    idle = ahead.idle;
    added = ahead.slots.size() - before;
  }
  // One worker per batch of files it would take, never all of them at once.
  for (std::size_t woken = 0; woken < std::min(idle, (added + 63) / 64); ++woken) {
    ahead.work.notify_one();
  }
}

}  // namespace

ReadAhead::ReadAhead(const FileTree& walked, DescriptorCache& directories,
                     const DescriptorDirectory& descriptor_directory, std::string_view indent_unit,
                     std::size_t helpers, std::size_t byte_budget)
    : tree(walked),
      cache(directories),
      descriptors(descriptor_directory),
      unit(indent_unit),
      budget(byte_budget),
      cursor(make_cursor(walked)) {
  spare_limit = budget;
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

ReadSlot& claim_slot(ReadAhead& ahead) {
  if (ahead.slots.empty()) top_up(ahead, ahead.cursor_pending, true);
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
    read_or_fail(ahead, *next);
    next->state.store(SlotState::done, std::memory_order_release);
  }
  for (SlotState state = front.state.load(std::memory_order_acquire); state != SlotState::done;
       state = front.state.load(std::memory_order_acquire)) {
    front.state.wait(state, std::memory_order_acquire);
  }
  return front;
}

void release_slot(ReadAhead& ahead) {
  {
    std::lock_guard lock(ahead.mutex);
    ReadSlot& slot = ahead.slots.front();
    if (slot.rendered && ahead.spare_bytes + slot.text.capacity <= ahead.spare_limit) {
      // Kept, and still counted, for a worker to render into again.
      ahead.spare_bytes += slot.text.capacity;
      ahead.spare_texts.push_back(std::move(slot.text));
    } else {
      ahead.held -= slot.held;
    }
    ahead.slots.pop_front();
    if (ahead.next_to_take > 0) --ahead.next_to_take;
  }
  top_up(ahead, ahead.cursor_pending, false);
}
