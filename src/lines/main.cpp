#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "content/sha256.h"
#include "document_lines/write_lines.h"
#include "engine/allocator_settings.h"
#include "engine/engine.h"
#include "engine/thread_room.h"
#include "json/message_quote.h"
#include "json/text_sink.h"
#include "lines/command_line.h"
#include "lines/reuse_index.h"
#include "lines/standard_streams.h"
#include "snapshot/line_feed_thread.h"
#include "snapshot/lines_file.h"
#include "snapshot_diff/snapshot_compare.h"
#include "system/cpu_count.h"
#include "system/unique_fd.h"
#include "tree_lines/tree_lines.h"

namespace {

int fail(const std::string& line, int status = 1) {
  write_all(STDERR_FILENO, line);
  return status;
}

// Spools go where temporary files are meant to go.
std::string spool_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

int fail_output(int error) {
  return fail("fsjson-lines: error writing standard output: " + std::string(std::strerror(error)) +
              "\n");
}

int write_output(const StandardStreams& streams, std::string_view text) {
  if (streams.closed[STDOUT_FILENO]) return fail_output(EBADF);
  int error = write_all(STDOUT_FILENO, text);
  return error == 0 ? 0 : fail_output(error);
}

std::string path_line(std::string_view path, std::string_view what) {
  return "fsjson-lines: " + quote_for_message(path) + ": " + std::string(what) + "\n";
}

// What is buffered goes out before a message, and the progress line off
// the terminal.
int fail_tree(TextSink& out, ProgressLine& progress, const std::string& line, int status) {
  sink_flush(out);
  progress_erase(progress);
  return fail(line, status);
}

// The lines of the tree at `path`, read with fsjson's engine (engine/):
// its run plan, descriptor cache and scan, then the lines written into
// `out` as the tree's cursor reaches each node, with the read-ahead
// digesting files ahead. A failure is status `trouble`. `started`, when
// given, runs once the engine is set up, before the scan. `read_already`:
// --reuse's OLD, read by the caller.
int run_tree(const LinesCommandLine& line, TextSink& out, int trouble,
             const std::function<void()>& started = {}, const ReuseIndex* read_already = nullptr) {
  // OLD is read whole before the tree, so that one it cannot use ends the
  // run before any line.
  ReuseIndex reused;
  KnownDigests known;
  if (read_already != nullptr) {
    known = reuse_lookup(*read_already);
  } else if (line.reusing) {
    // Its threads as the engine's: within the room a limit on the address
    // space leaves, sharing one arena there.
    set_allocator_for_threads();
    std::size_t threads = threads_in_room(cpu_count());
    if (std::string refused = load_reuse_index(line.reuse, threads, reused); !refused.empty()) {
      return fail(refused, trouble);
    }
    known = reuse_lookup(reused);
  }
  Engine engine;
  if (std::string shortage = start_engine(engine, line.tree, "fsjson-lines"); !shortage.empty()) {
    return fail("fsjson-lines: too few file descriptors: " + shortage + "\n", trouble);
  }
  if (started) started();
  ProgressLine& progress = engine.progress;
  // The scan goes on beside the writer: cycles and the tree's faults come
  // where their nodes' lines are written, and a fault that ends the scan
  // after the lines before it. Those of the root only come from here.
  auto report_cycles = [&] {
    for (const std::string& cycle : engine.cycles) {
      progress_erase(progress);
      write_all(STDERR_FILENO, path_line(cycle, "directory cycle, not descended"));
    }
  };
  EngineJob job{.lines = true,
                .digests = line.options.digest ? &sha256_algorithm() : nullptr,
                .content = line.options.content,
                .follow_links = !line.physical,
                .keep_going = line.keep_going,
                .one_file_system = line.one_file_system,
                .exclude = line.exclude,
                .known_digests = line.reusing ? &known : nullptr};
  // Before the scan lists anything: a file whose status changed well before
  // this second was read, if at all, after its last change.
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  try {
    scan_engine_tree(engine, line.tree, job);
  } catch (const std::filesystem::filesystem_error& error) {
    report_cycles();
    for (const ScanWarning& warning : engine.warnings) {
      progress_erase(progress);
      write_all(STDERR_FILENO, path_line(warning.path, std::strerror(warning.error)));
    }
    return fail_tree(out, progress, path_line(error.path1().native(), error.code().message()),
                     trouble);
  }
  // The root's own status query follows links unless --physical: a
  // dangling link does not exist either.
  if (engine_root_missing(engine)) {
    return fail_tree(out, progress, path_line(line.tree, std::strerror(ENOENT)), trouble);
  }
  report_cycles();
  try {
    TreeLinesOptions options;
    options.lines = line.options;
    DocumentShare share = engine_share(engine, job);
    options.threads = share.threads;
    options.read_ahead_budget = share.budget;
    options.whole_file = share.whole_file;
    options.cache = &*engine.cache;
    options.warning_fd = STDERR_FILENO;
    options.scan_warnings = &engine.warnings;
    options.window = engine.window.get();
    options.progress = &progress;
    options.run_start = start.tv_sec;
    options.known_digests = job.known_digests;
    progress_phase(progress, "wrote", ProgressUnit::objects, 0, false);
    write_tree_lines(out, engine.tree, options);
  } catch (const std::filesystem::filesystem_error& error) {
    return fail_tree(out, progress, path_line(error.path1().native(), error.code().message()),
                     trouble);
  } catch (const std::bad_alloc&) {
    return fail_tree(out, progress, "fsjson-lines: out of memory\n", trouble);
  }
  progress_erase(progress);
  sink_flush(out);
  if (out.error != 0) return fail_output(out.error);
  // As find and du: every line written, but not the whole tree.
  bool warned = !engine.warnings.empty() ||
                (engine.window != nullptr && window_warnings(*engine.window) != 0);
  return warned ? 1 : 0;
}

// How a message names an input.
std::string input_label(const std::string& path) {
  return path == "-" ? std::string("standard input") : quote_for_message(path);
}

// Opens the lines file at `path` ("-": standard input, left as it is);
// "" or the message line.
std::string open_snapshot(const std::string& path, UniqueFd& file) {
  if (path == "-") return {};
  file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd >= 0) return {};
  return "fsjson-lines: " + input_label(path) + ": " + std::strerror(errno) + "\n";
}

// Whether two paths name one file that can be read again: a pipe or a
// terminal is read once.
bool same_file(const std::string& first, const std::string& second) {
  if (first == "-" || second == "-") return false;
  struct stat one {};
  struct stat other {};
  return ::stat(first.c_str(), &one) == 0 && ::stat(second.c_str(), &other) == 0 &&
         S_ISREG(one.st_mode) && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Reads the lines file opened as `file` into `visit`; "" or the message line.
std::string read_snapshot(const std::string& path, const UniqueFd& file,
                          const SnapshotLineVisitor& visit, std::size_t threads,
                          const SnapshotLinePrepare& prepare) {
  std::string problem =
      read_lines_file(file.fd < 0 ? STDIN_FILENO : file.fd, visit, threads, prepare);
  if (problem.empty()) return {};
  return "fsjson-lines: " + input_label(path) + ": " + problem + "\n";
}

void consume_tree_lines(void* context, std::string_view text) {
  hand_lines(*static_cast<LineFeedThread*>(context), text);
}

constexpr int kTrouble = 2;

// The differences between OLD and NEW or the tree, as diff reports them:
// 0 none, 1 some, 2 trouble, and nothing written unless both sides were
// read whole.
int compare_snapshots(const LinesCommandLine& line, const StandardStreams& streams) {
  bool stdin_used = line.old_lines == "-" || (!line.from_tree && line.document == "-");
  if (stdin_used && streams.closed[STDIN_FILENO]) {
    return fail("fsjson-lines: standard input: " + std::string(std::strerror(EBADF)) + "\n",
                kTrouble);
  }
  SnapshotCompare compare = make_snapshot_compare(
      MemberChoice{line.ignore, line.compare}, input_label(line.old_lines),
      line.from_tree ? quote_for_message(line.tree) : input_label(line.document),
      spool_directory());
  UniqueFd old_file;
  std::string problem = open_snapshot(line.old_lines, old_file);
  if (!problem.empty()) return fail(problem, kTrouble);
  // --reuse's OLD the same file as --diff's is read once, for both, and
  // whole before the tree: the scan asks it from its first file on.
  bool reuse_old = line.from_tree && line.reusing && same_file(line.reuse, line.old_lines);
  ReuseGathering gathering;
  // Parsing is most of the work: threads beside the one that compares,
  // which also pack each line and look it up.
  std::size_t threads = std::min<std::size_t>(cpu_count() - 1, 4);
  auto add_old = [&](const SnapshotLine& old) { return add_old_line(compare, old); };
  auto prepare_old = [&](SnapshotLine& old) {
    if (reuse_old) gather_reuse_line(gathering, old);
    return prepare_old_line(compare, old);
  };
  auto add_new = [&](const SnapshotLine& now) { return add_new_line(compare, now); };
  auto prepare_new = [&](SnapshotLine& now) { return prepare_new_line(compare, now); };
  auto read_old = [&] {
    return read_snapshot(line.old_lines, old_file, add_old, threads, prepare_old);
  };
  int tree_status = 0;
  if (line.from_tree) {
    // OLD is read while the tree is scanned; its lines are compared once
    // OLD was read whole. Its threads start once the engine is set up: the
    // engine grows the descriptor table, which takes a pause of the whole
    // system when threads share it.
    ReuseIndex reused;
    if (reuse_old) {
      if (problem = read_old(); !problem.empty()) return fail(problem, kTrouble);
      if (problem = finish_reuse_index(gathering, line.reuse, reused); !problem.empty()) {
        return fail(problem, kTrouble);
      }
    }
    LineFeed feed = make_line_feed(add_new, 0, prepare_new);
    LineFeedThread fed{feed, reuse_old ? std::function<std::string()>() : read_old};
    bool started = false;
    auto start_feed = [&] {
      start_line_workers(feed, threads);
      start_line_feed_thread(fed);
      started = true;
    };
    TextSink out = make_consumer_sink(consume_tree_lines, &fed);
    // Smaller pieces than a descriptor's: less is left to compare once the
    // tree's last line is made.
    out.drain_at = std::size_t{128} << 10;
    tree_status = run_tree(line, out, kTrouble, start_feed, reuse_old ? &reused : nullptr);
    std::string failure = started ? finish_line_feed_thread(fed) : std::string();
    // The tree's own failure was said already.
    if (tree_status == kTrouble) return kTrouble;
    if (!failure.empty()) return fail(failure, kTrouble);
    if (!end_lines(feed)) {
      return fail("fsjson-lines: " + quote_for_message(line.tree) + ": " + feed.problem + "\n",
                  kTrouble);
    }
  } else {
    problem = read_old();
    if (!problem.empty()) return fail(problem, kTrouble);
    UniqueFd new_file;
    problem = open_snapshot(line.document, new_file);
    if (problem.empty()) {
      problem = read_snapshot(line.document, new_file, add_new, threads, prepare_new);
    }
    if (!problem.empty()) return fail(problem, kTrouble);
  }
  for (const std::string& note : compare.notes) write_all(STDERR_FILENO, note);
  TextSink out = make_fd_sink(STDOUT_FILENO);
  problem = write_differences(compare, [&](std::string_view text) {
    sink_append(out, text);
    sink_maybe_drain(out);
  });
  sink_flush(out);
  if (!problem.empty()) return fail("fsjson-lines: " + problem + "\n", kTrouble);
  if (out.error != 0) {
    fail_output(out.error);
    return kTrouble;
  }
  // A tree walked past its faults (--keep-going) was not compared whole.
  if (tree_status != 0) return kTrouble;
  return compare.differences != 0 ? 1 : 0;
}

// Running out of memory is trouble too, not a status of 1, which says
// that the two sides differ.
int run_diff(const LinesCommandLine& line, const StandardStreams& streams) {
  try {
    return compare_snapshots(line, streams);
  } catch (const std::bad_alloc&) {
    return fail("fsjson-lines: out of memory\n", kTrouble);
  } catch (const std::exception& error) {
    return fail("fsjson-lines: " + std::string(error.what()) + "\n", kTrouble);
  }
}

int run(int argc, char** argv) {
  StandardStreams streams = hold_standard_streams();
  LinesCommandLine line = parse_lines_command_line(argc, argv);
  switch (line.action) {
    case LinesAction::help:
      return write_output(streams, lines_help_text());
    case LinesAction::version:
      return write_output(streams, "fsjson-lines " FSJSON_VERSION "\n");
    case LinesAction::usage_error:
      return fail(line.error, line.error_status);
    case LinesAction::write:
      break;
  }
  if (streams.closed[STDOUT_FILENO]) {
    fail_output(EBADF);
    return line.diff ? kTrouble : 1;
  }
  if (line.diff) return run_diff(line, streams);
  if (line.from_tree) {
    TextSink out = make_fd_sink(STDOUT_FILENO);
    return run_tree(line, out, 1);
  }
  if (line.document == "-" && streams.closed[STDIN_FILENO]) {
    return fail("fsjson-lines: standard input: " + std::string(std::strerror(EBADF)) + "\n");
  }
  UniqueFd document;
  if (std::string problem = open_snapshot(line.document, document); !problem.empty()) {
    return fail(problem);
  }
  int document_fd = document.fd < 0 ? STDIN_FILENO : document.fd;
  ProgressLine progress = make_reader_progress_line(STDERR_FILENO, "fsjson-lines", document_fd);
  LinesOutcome outcome = write_lines(document_fd, document.fd >= 0, STDOUT_FILENO, line.options,
                                     spool_directory(), &progress);
  progress_erase(progress);
  if (outcome.status != 0) return fail(outcome.error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("fsjson-lines: out of memory\n");
  } catch (const std::exception& error) {
    return fail("fsjson-lines: " + std::string(error.what()) + "\n");
  }
}
