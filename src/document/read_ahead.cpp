#include "document/read_ahead.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/node_members.h"
#include "document/read_ahead_state.h"
#include "json/json_writer.h"
#include "system/descriptor_table.h"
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
std::size_t text_room(const RenderJob& job, const TreeNode& node, std::size_t size,
                      std::size_t depth) {
  return std::bit_ceil(std::max<std::size_t>(
      node_text_bound(node.name.size(), size, job.unit.size(), depth), std::size_t{512}));
}

std::size_t scan_size(const TreeNode& node) {
  return static_cast<std::size_t>(std::max<std::int64_t>(node.meta.size, 0));
}

// Renders the node's document as the writer would write it: its object
// starts where the writer stands, two levels of indentation per level of
// the tree.
void render_item(const RenderJob& job, RenderItem& item, const NodeFacts& facts) {
  std::size_t room = text_room(job, *item.node, scan_size(*item.node), item.depth);
  if (item.text.capacity < room) item.text = make_memory_sink(room);
  item.text.size = 0;
  JsonWriter writer = make_json_writer(item.text, job.unit, repeat(job.unit, 2 * item.depth));
  write_node_head(writer, facts);
  write_node_tail(writer, facts, item.node->name, item.sequence, item.parent);
  item.rendered = true;
  item.content.bytes.reset();
}

// Reads the item's file and renders its node; runs without the lock, on an
// item no other thread touches meanwhile. A file is read only up to the
// size the scan saw, which is what was counted for it: one that grew since
// is left for the writer.
void read_item(const RenderJob& job, RenderItem& item, ReaderTable* table) {
  if (item.early) {
    item.content.regular = true;
    item.content.bytes = item.early;
    render_item(job, item, NodeFacts{item.node->meta, item.node->type, item.early, {}, true});
    return;
  }
  int dir_fd = -1;
  if (!reach_for_reading(job.descriptors, item.directory, item.reached, table, dir_fd,
                         item.content.error)) {
    return;
  }
  const char* name = item.directory == nullptr ? job.tree.path.c_str() : item.node->name.c_str();
  std::size_t size = scan_size(*item.node);
  ContentBuffer buffer;  // counted in the item's share
  const DescriptorDirectory& descriptors = table != nullptr ? table->descriptors : job.descriptors;
  item.content = read_regular_file(
      dir_fd, name, buffer, descriptors,
      ReadOptions{.max_end = static_cast<std::int64_t>(size), .follow_links = !job.tree.physical});
  if (item.content.error != 0 || item.content.over_limit) return;
  NodeFacts facts{item.node->meta, item.node->type, std::nullopt, {}, true};
  if (item.content.regular) {
    facts.meta = metadata_of(item.content.status);
    facts.content = item.content.bytes;
  }
  render_item(job, item, facts);
}

}  // namespace

// A file's cost is its bytes while they are read and the text of its node,
// unless a spare buffer large enough for the text is handed to it (already
// counted); 0 for a file left to the writer.
bool job_offer(RenderJob& job, PoolOffer& offer, std::size_t room) {
  if (!job.on_file) {
    if (!next_regular_file(job.cursor, job.cursor_done, offer.later,
                           [](const TreeCursor&) { return true; })) {
      return false;
    }
    job.on_file = true;
  }
  const TreeNode& node = *job.cursor.node;
  std::size_t size = scan_size(node);
  std::size_t text = text_room(job, node, size, job.cursor.depth);
  // Too large to gain from rendering ahead, or to fit the budget at all:
  // the writer reads it into its own buffer, and every thread renders its
  // content in runs. So is a file the scan could not read, for the writer
  // to report.
  bool deferred = node.early_error != 0 || text > kRenderLimit || size + text > job.budget;
  auto early = early_content(job.cursor.directory, node);
  // The scan's bytes are counted in the tree already.
  std::size_t read_cost = early ? 0 : size;
  auto& spare = job.spare_texts;
  job.has_fitting = false;
  for (std::size_t at = spare.size(); !deferred && at-- > 0 && spare.size() - at <= 16;) {
    if (spare[at].capacity >= text && spare[at].capacity <= room &&
        read_cost <= room - spare[at].capacity) {
      job.fitting = at;
      job.has_fitting = true;
      break;
    }
  }
  offer.cost = deferred ? 0 : job.has_fitting ? read_cost : read_cost + text;
  offer.adopted = job.has_fitting ? spare[job.fitting].capacity : 0;
  // The files of a directory in a row share its pin; the root, a file
  // itself, is a run of its own.
  const void* directory = job.cursor.directory;
  if (directory == nullptr) directory = &job.tree;
  offer.run = early ? nullptr : directory;
  offer.left = deferred;
  job.deferred = deferred;
  return true;
}

// Spare buffers that would not be used give way to files to read.
std::size_t job_make_room(RenderJob& job, std::size_t bytes) {
  auto& spare = job.spare_texts;
  std::size_t freed = 0;
  while (freed < bytes && spare.size() > (job.has_fitting ? 1 : 0)) {
    if (job.has_fitting && job.fitting == spare.size() - 1) {
      std::swap(spare[job.fitting], spare[job.fitting - 1]);
      --job.fitting;
    }
    freed += spare.back().capacity;
    job.spare_bytes -= spare.back().capacity;
    spare.pop_back();
  }
  return freed;
}

void job_take(RenderJob& job, RenderItem& item, const RenderItem* run_before) {
  const TreeCursor& at = job.cursor;
  item.node = at.node;
  item.directory = at.directory;
  item.sequence = at.sequence;
  item.parent = at.parent;
  item.depth = at.depth;
  item.early = early_content(at.directory, *at.node);
  item.deferred = job.deferred;
  if (item.early) {
    item.reached.fd = -1;
  } else {
    // The run of files in one directory shares its first file's pin.
    item.reached =
        run_before != nullptr ? run_before->reached : pin_directory(job.cache, at.directory);
  }
  if (job.has_fitting) {
    auto& spare = job.spare_texts;
    item.text = std::move(spare[job.fitting]);
    job.spare_bytes -= item.text.capacity;
    spare[job.fitting] = std::move(spare.back());
    spare.pop_back();
    job.has_fitting = false;
  }
  job.on_file = false;
}

void job_start_worker(RenderJob& job, RenderWorker& worker, bool pool_thread) {
  if (pool_thread && own_descriptor_table(job.descriptors.fd)) worker.table.emplace();
}

PoolWorkDone job_work(RenderJob& job, RenderItem& item, RenderWorker& worker) {
  try {
    read_item(job, item, worker.table ? &*worker.table : nullptr);
  } catch (...) {
    // Memory ran out on this thread: the writer reports it at this file.
    item.content = {};
    item.content.error = ENOMEM;
  }
  return {item.text.capacity, item.content.error != 0};
}

std::size_t job_release(RenderJob& job, RenderItem& item, bool closes_run) {
  // The last file of its directory's run gives the run's pin back.
  if (closes_run && item.reached.pinned) cache_unpin(job.cache, item.directory);
  if (item.rendered && job.spare_bytes + item.text.capacity <= job.spare_limit) {
    // Kept, and still counted, for a worker to render into again.
    job.spare_bytes += item.text.capacity;
    std::size_t kept = item.text.capacity;
    job.spare_texts.push_back(std::move(item.text));
    return kept;
  }
  return 0;
}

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
                     std::size_t helpers, std::size_t byte_budget)
    : job{.tree = walked,
          .cache = directories,
          .descriptors = descriptor_directory,
          .unit = std::string(indent_unit),
          .budget = byte_budget,
          .cursor = make_cursor(walked),
          .spare_limit = byte_budget},
      pool(job, {.budget = byte_budget,
                 .max_items = kMaxSlots,
                 // Half the cache for the queue's directories, so the writer's
                 // own reads find room.
                 .max_runs = std::max<std::size_t>(directories.capacity / 2, 1),
                 .workers = helpers}) {
  // The window of a large file's runs, beside the budget, when two or more
  // fit in a third of it (a quarter of the document's, whose writer holds
  // the rest).
  std::size_t window = std::min({2 * (helpers + 1), kMaxRuns, byte_budget / 3 / kRunText});
  if (window >= 2) runs.window_size = window;
}

void StopReadAhead::operator()(ReadAhead* ahead) const { delete ahead; }

ReadAheadPool start_read_ahead(const FileTree& tree, DescriptorCache& cache,
                               const DescriptorDirectory& descriptors, std::string_view unit,
                               std::size_t helpers, std::size_t budget) {
  return ReadAheadPool(new ReadAhead(tree, cache, descriptors, unit, helpers, budget));
}

std::size_t read_ahead_peak(const ReadAhead& ahead) { return pool_peak(ahead.pool); }

bool slot_waiting(const ReadAhead& ahead) { return pool_waiting(ahead.pool); }

ClaimedFile claim_file(ReadAhead& ahead) {
  const RenderItem& item = pool_claim(ahead.pool);
  ClaimedFile file;
  file.reach_error = item.reached.reach_error;
  file.error = item.content.error;
  file.read_now = item.deferred || item.content.over_limit;
  file.changed = item.content.changed;
  file.read_error = item.content.regular ? item.content.read_error : 0;
  if (item.rendered) file.text = sink_view(item.text);
  return file;
}

void release_slots(ReadAhead& ahead, std::size_t count) { pool_release(ahead.pool, count); }
