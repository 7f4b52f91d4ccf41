#include "engine/engine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "content/file_digest.h"
#include "engine/allocator_settings.h"
#include "engine/thread_room.h"
#include "system/threads.h"

namespace {

// Room for the writer's output buffer to grow while it holds rendered
// files, beside the read-ahead's budget.
constexpr std::size_t kWriterBytes = std::size_t{4} << 20;

bool address_space_limited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

std::string start_engine(Engine& engine, const std::string& path, const std::string& program) {
  set_allocator_for_threads();
  engine.plan = plan_run();
  engine.plan.threads = threads_in_room(engine.plan.threads);
  if (std::string shortage = descriptor_shortage(engine.plan); !shortage.empty()) return shortage;
  engine.cache.emplace(path, engine.plan.cache_capacity);
  engine.progress = make_progress_line(STDERR_FILENO, program);
  if (::isatty(STDOUT_FILENO) != 0) engine.progress.fd = -1;
  progress_phase(engine.progress, "scanned", ProgressUnit::objects, 0, false);
  return {};
}

void scan_engine_tree(Engine& engine, const std::string& path, const EngineJob& job) {
  ScanOptions options{.threads = engine.plan.threads,
                      .progress = &engine.progress,
                      .follow_links = job.follow_links,
                      .keep_going = job.keep_going,
                      .one_file_system = job.one_file_system,
                      .exclude = job.exclude};
  if (job.lines) {
    // Small files are digested by the scan as it examines them, on every
    // number of threads: hashing then overlaps the walk instead of
    // following it. Larger files are read ahead; with --content, the writer
    // reads each file itself.
    if (!job.content) {
      options.early_digests = job.digests;
      options.known_digests = job.known_digests;
    }
    // Under a limit on the address space, what the window will hold is not
    // known when the writer's threads are sized: the scan and the writer
    // each take one thread, as on one CPU, so that every CPU count ends
    // alike.
    if (address_space_limited()) options.threads = 1;
    engine.tree.path = path;
    engine.window =
        start_window_scan(engine.tree, options, *engine.cache, window_budget(), engine.warnings);
    return;
  }
  if (engine.plan.threads <= 4) {
    // A quarter of the read-ahead's budget for small files the scan reads,
    // on few threads only: on more, the read-ahead reading them while the
    // document is written takes less time.
    options.early_budget = read_ahead_budget() / 4;
  }
  engine.tree = scan_tree(path, options, *engine.cache, engine.cycles, engine.warnings);
}

bool engine_root_missing(const Engine& engine) {
  return engine.tree.root.type == std::filesystem::file_type::not_found;
}

DocumentShare engine_share(const Engine& engine, const EngineJob& job) {
  std::size_t writer_bytes = kWriterBytes;
  std::size_t threads = engine.plan.threads;
  if (job.lines && job.digests != nullptr && !job.content) {
    // The digests' read-ahead has a worker for every thread, one more than
    // the document's, and a digest reader for each and for the writer.
    writer_bytes += kWorkerStack + (threads + 1) * kDigestReaderBytes;
  }
  DocumentShare share = document_share(threads, writer_bytes);
  if (engine.window != nullptr && address_space_limited()) share.threads = 1;
  // The small files the scan read count against the document's budget;
  // the lines' digests are held in the tree whatever it is.
  if (!job.lines) share.budget -= std::min(share.budget, engine.tree.early_bytes);
  return share;
}
