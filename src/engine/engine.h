#pragma once

#include <optional>
#include <string>
#include <vector>

#include "content/digest_algorithm.h"
#include "document/read_ahead.h"
#include "progress/progress_line.h"
#include "walk/descriptor_cache.h"
#include "walk/run_plan.h"
#include "walk/scan.h"
#include "walk/tree_node.h"

// The engine layer: how fsjson and fsjson-lines --tree set up the walking
// and document layers below, in one place, so that both programs tune them
// alike. The set-up engine and its steps (here): its plan, descriptor
// cache, progress line and scan, and the share of the address space its
// output takes; the allocator's settings for its threads
// (engine/allocator_settings.h); and how many threads a limit on the
// address space leaves room for (engine/thread_room.h). The messages and
// the output are each program's own.

// What the engine is set up to write.
struct EngineJob {
  // fsjson-lines' lines of the tree, rather than fsjson's document.
  bool lines = false;
  // For lines: their files' digests, by this algorithm; null for none.
  const DigestAlgorithm* digests = nullptr;
  // For lines: the files' bytes in place of their digests (--content).
  bool content = false;
  // As ScanOptions says (walk/scan.h).
  bool follow_links = true;
  bool keep_going = false;
  bool one_file_system = false;
  std::vector<std::string> exclude{};
  const KnownDigests* known_digests = nullptr;
};

// The engine once set up, filled in step by step.
struct Engine {
  // Its threads those that the address space has room for.
  RunPlan plan;
  std::optional<DescriptorCache> cache;
  ProgressLine progress;
  // What the scan reports, in the order a one-thread scan meets it.
  std::vector<std::string> cycles;
  std::vector<ScanWarning> warnings;
  FileTree tree;
  // For lines, the scan that goes on beside their writer; null when the
  // tree is scanned whole. Stopped before the tree goes.
  ScanWindowHandle window;
};

// Sets up the allocator, the run plan, the descriptor cache for the tree at
// `path` and the progress line of `program`, shown on standard error when
// the output does not go to the terminal (which is then its own progress),
// counting the objects scanned. Returns why the run cannot go on for lack
// of descriptors (then nothing but the plan is set up), or empty.
std::string start_engine(Engine& engine, const std::string& path, const std::string& program);

// Scans the tree into engine.tree, tuned for `job`; throws as scan_tree
// does, with engine.cycles and engine.warnings holding those before the
// error. For lines, the root only is examined here and the rest of the tree
// is scanned beside their writer, in a window (engine.window).
void scan_engine_tree(Engine& engine, const std::string& path, const EngineJob& job);

// Whether the root does not exist: its status query is the existence check,
// and one that follows links finds that a dangling link does not either.
bool engine_root_missing(const Engine& engine);

// How the writer of `job` and its read-ahead share the address space, once
// the tree is scanned: its threads, the read-ahead's budget (for a
// document, less what the scan holds of the tree's small files) and the
// most bytes of a file the writer holds at once.
DocumentShare engine_share(const Engine& engine, const EngineJob& job);
