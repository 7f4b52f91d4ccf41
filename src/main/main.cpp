#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "engine/engine.h"
#include "json/message_quote.h"
#include "json/text_sink.h"
#include "progress/progress_line.h"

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
  Engine engine;
  if (std::string shortage = start_engine(engine, path, "fsjson"); !shortage.empty()) {
    report(out, "fsjson: too few file descriptors: " + shortage + "\n");
    return 1;
  }
  ProgressLine& progress = engine.progress;
  EngineJob job;
  try {
    scan_engine_tree(engine, path, job);
  } catch (const std::filesystem::filesystem_error& error) {
    report_cycles(out, engine.cycles, progress);
    report(out, path_message(error), &progress);
    return 1;
  }
  if (engine_root_missing(engine)) {
    report(out, "The path doesnt exist\n", &progress);
    return 1;
  }
  report_cycles(out, engine.cycles, progress);
  enlarge_pipe(out.fd);
  try {
    DocumentOptions options;
    options.unit = compact ? "" : "  ";
    DocumentShare share = engine_share(engine, job);
    options.threads = share.threads;
    options.read_ahead_budget = share.budget;
    options.whole_file = share.whole_file;
    options.cache = &*engine.cache;
    options.warning_fd = STDERR_FILENO;
    options.progress = &progress;
    if (progress.fd >= 0) {
      progress_phase(progress, "wrote", ProgressUnit::bytes,
                     document_size_estimate(engine.tree, options.unit) + out.size, true);
    }
    write_document(out, engine.tree, options);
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
