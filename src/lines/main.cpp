#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "json/message_quote.h"
#include "json/text_sink.h"
#include "lines/command_line.h"
#include "lines/standard_streams.h"
#include "lines/write_lines.h"
#include "system/unique_fd.h"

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
  ProgressLine progress = make_progress_line(STDERR_FILENO, "fsjson-lines");
  progress_phase(progress, "read", ProgressUnit::bytes, readable_size(document_fd), false);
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
  } catch (const std::exception& error) {
    return fail("fsjson-lines: " + std::string(error.what()) + "\n");
  }
}
