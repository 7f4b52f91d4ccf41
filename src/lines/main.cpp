#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "content/sha256.h"
#include "document_lines/write_lines.h"
#include "engine/engine.h"
#include "json/message_quote.h"
#include "json/text_sink.h"
#include "lines/command_line.h"
#include "lines/standard_streams.h"
#include "system/unique_fd.h"
#include "tree_lines/tree_lines.h"

namespace {

int fail(const std::string& line) {
  write_all(STDERR_FILENO, line);
  return 1;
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
int fail_tree(TextSink& out, ProgressLine& progress, const std::string& line) {
  sink_flush(out);
  progress_erase(progress);
  return fail(line);
}

// The lines of the tree at `path`, read with fsjson's engine (engine/):
// its run plan, descriptor cache and scan, then the lines written as the
// tree's cursor reaches each node, with the read-ahead digesting files ahead.
int run_tree(const LinesCommandLine& line) {
  Engine engine;
  if (std::string shortage = start_engine(engine, line.tree, "fsjson-lines"); !shortage.empty()) {
    return fail("fsjson-lines: too few file descriptors: " + shortage + "\n");
  }
  TextSink out = make_fd_sink(STDOUT_FILENO);
  ProgressLine& progress = engine.progress;
  // Cycles come before every line, as fsjson reports them before its
  // document; the tree's faults where their nodes' lines are written.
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
                .exclude = line.exclude};
  try {
    scan_engine_tree(engine, line.tree, job);
  } catch (const std::filesystem::filesystem_error& error) {
    report_cycles();
    for (const ScanWarning& warning : engine.warnings) {
      progress_erase(progress);
      write_all(STDERR_FILENO, path_line(warning.path, std::strerror(warning.error)));
    }
    return fail_tree(out, progress, path_line(error.path1().native(), error.code().message()));
  }
  // The root's own status query follows links unless --physical: a
  // dangling link does not exist either.
  if (engine_root_missing(engine)) {
    return fail_tree(out, progress, path_line(line.tree, std::strerror(ENOENT)));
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
    options.progress = &progress;
    progress_phase(progress, "wrote", ProgressUnit::objects, 0, false);
    write_tree_lines(out, engine.tree, options);
  } catch (const std::filesystem::filesystem_error& error) {
    return fail_tree(out, progress, path_line(error.path1().native(), error.code().message()));
  } catch (const std::bad_alloc&) {
    return fail_tree(out, progress, "fsjson-lines: out of memory\n");
  }
  progress_erase(progress);
  sink_flush(out);
  if (out.error != 0) return fail_output(out.error);
  // As find and du: every line written, but not the whole tree.
  return engine.warnings.empty() ? 0 : 1;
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
      return fail(line.error);
    case LinesAction::write:
      break;
  }
  if (streams.closed[STDOUT_FILENO]) return fail_output(EBADF);
  if (line.from_tree) return run_tree(line);
  if (line.document == "-" && streams.closed[STDIN_FILENO]) {
    return fail("fsjson-lines: standard input: " + std::string(std::strerror(EBADF)) + "\n");
  }
  UniqueFd document;
  if (line.document != "-") {
    document = UniqueFd(::open(line.document.c_str(), O_RDONLY | O_CLOEXEC));
    if (document.fd < 0) {
      return fail("fsjson-lines: " + quote_for_message(line.document) + ": " +
                  std::strerror(errno) + "\n");
    }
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
