#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "document/document_estimate.h"
#include "document/node_document.h"
#include "document/read_ahead.h"
#include "json/message_quote.h"
#include "json/text_sink.h"
#include "progress/progress_line.h"
#include "walk/descriptor_cache.h"
#include "walk/run_plan.h"
#include "walk/scan.h"

namespace {

// Standard error is tied to standard output: what is buffered for standard
// output goes out first, so the two interleave in the order they were made.
// A progress line on the terminal goes before the message.
void report(TextSink& out, std::string_view message, ProgressLine* progress = nullptr) {
  sink_flush(out);
  if (progress != nullptr) progress_erase(*progress);
  write_all(STDERR_FILENO, message);
}

std::string path_message(std::string_view path, std::string_view what) {
  return "fsjson: " + quote_for_message(path) + ": " + std::string(what) + "\n";
}

std::string path_message(const std::filesystem::filesystem_error& error) {
  return path_message(error.path1().native(), error.code().message());
}

void report_cycles(TextSink& out, const std::vector<std::string>& cycles, ProgressLine& progress) {
  for (const std::string& path : cycles) {
    report(out, path_message(path, "directory cycle, not descended"), &progress);
  }
}

// A pipe as large as the system allows takes the document in fewer, larger
// writes, and its reader wakes up less often. Failure changes nothing.
void enlarge_pipe(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  std::string limit = "1048576";
  if (int max = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC); max >= 0) {
    char text[32] = {};
    ssize_t got = ::read(max, text, sizeof text - 1);
    ::close(max);
    if (got > 0) limit.assign(text, static_cast<std::size_t>(got));
  }
  int size = std::atoi(limit.c_str());
  if (size > 0) (void)::fcntl(fd, F_SETPIPE_SZ, size);
}

int finish(TextSink& out) {
  sink_flush(out);
  if (out.error == 0) return 0;
  write_all(STDERR_FILENO, "fsjson: error writing standard output: " +
                               std::string(std::strerror(out.error)) + "\n");
  return 1;
}

int run(int argc, char** argv, TextSink& out) {
  append_integer(out, argc);
  if (argc < 2 || argc > 3) {
    report(out, "Wrong number of arguments passed\n");
    return 1;
  }
  bool compact = std::string_view(argv[1]) == "-c";
  if (compact) {
    sink_append(out, "Compact mode\n");
    if (argc < 3) {
      report(out, "Wrong number of arguments passed\n");
      return 1;
    }
  }
  std::string path = compact ? argv[2] : argv[1];
  RunPlan plan = plan_run();
  if (std::string shortage = descriptor_shortage(plan); !shortage.empty()) {
    report(out, "fsjson: too few file descriptors: " + shortage + "\n");
    return 1;
  }
  DescriptorCache cache(path, plan.cache_capacity);
  ProgressLine progress = make_progress_line(STDERR_FILENO, "fsjson");
  // A document written to the terminal is its own progress.
  if (::isatty(STDOUT_FILENO) != 0) progress.fd = -1;
  progress_phase(progress, "scanned", ProgressUnit::objects, 0, false);
  std::vector<std::string> cycles;
  FileTree tree;
  try {
    // A quarter of the read-ahead's budget for small files the scan reads,
    // on few threads: they share one descriptor table, whose lock costs
    // more than a second lookup once more of them open files at once.
    std::size_t early = plan.threads <= 4 ? read_ahead_budget() / 4 : 0;
    tree = scan_tree(path, cycles, plan.threads, cache, &progress, early);
  } catch (const std::filesystem::filesystem_error& error) {
    report_cycles(out, cycles, progress);
    report(out, path_message(error), &progress);
    return 1;
  }
  // The root's own status query is the existence check: it follows links, so
  // a dangling link does not exist either.
  if (tree.root.type == std::filesystem::file_type::not_found) {
    report(out, "The path doesnt exist\n", &progress);
    return 1;
  }
  report_cycles(out, cycles, progress);
  enlarge_pipe(out.fd);
  try {
    DocumentOptions options;
    options.unit = compact ? "" : "  ";
    // The writer's buffer for the largest file, and room for its output
    // buffer to grow while it holds rendered files.
    DocumentShare share =
        document_share(plan.threads, static_cast<std::size_t>(tree.largest_file) + (4 << 20));
    options.threads = share.threads;
    options.read_ahead_budget = share.budget - std::min(share.budget, tree.early_bytes);
    options.cache = &cache;
    options.warning_fd = STDERR_FILENO;
    options.progress = &progress;
    if (progress.fd >= 0) {
      progress_phase(progress, "wrote", ProgressUnit::bytes,
                     document_size_estimate(tree, options.unit) + out.size, true);
    }
    write_document(out, tree, options);
  } catch (const std::filesystem::filesystem_error& error) {
    // Content is read as the document is written: what has gone out stays,
    // cut short, and the status says the run failed.
    report(out, path_message(error), &progress);
    return 1;
  }
  sink_append(out, '\n');
  sink_flush(out);
  progress_erase(progress);
  return finish(out);
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of 128 KiB and more are mapped on their own and go back to the
  // system when freed: otherwise the threshold rises with every such free,
  // and buffers that one thread made and another freed stay in the first
  // thread's arena, so memory would outgrow what the read-ahead counts.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  // Under a limit on the address space, every thread's arena of its own
  // would take a share of it as reserved room (64 MiB), which one thread
  // alone would not: they share the main one instead.
  if (rlimit limit{}; ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    (void)::mallopt(M_ARENA_MAX, 1);
  }
  TextSink out = make_fd_sink(STDOUT_FILENO);
  try {
    return run(argc, argv, out);
  } catch (const std::bad_alloc&) {
    report(out, "fsjson: out of memory\n");
  } catch (const std::exception& error) {
    report(out, "fsjson: " + std::string(error.what()) + "\n");
  }
  return 1;
}
