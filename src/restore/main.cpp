#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "json/message_quote.h"
#include "json/text_sink.h"
#include "restore/command_line.h"
#include "restore/destination_path.h"
#include "restore/restore.h"
#include "restore/run_descriptors.h"
#include "system/unique_fd.h"

namespace {

int fail(const std::string& line) {
  write_all(STDERR_FILENO, line);
  return 1;
}

int fail_path(const std::string& path, const std::string& what) {
  return fail("fsjson-restore: " + quote_for_message(path) + ": " + what + "\n");
}

int write_output(std::string_view text) {
  int error = write_all(STDOUT_FILENO, text);
  if (error == 0) return 0;
  return fail(
      "fsjson-restore: error writing standard output: " + std::string(std::strerror(error)) + "\n");
}

// SIGINT, SIGTERM and SIGHUP are held back and read from a descriptor the
// reader watches, so that the run stops between two steps and removes what it
// built. A closed standard error is seen as EPIPE on the write.
UniqueFd watch_stop_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
  // Blocked signals stay pending until read from the descriptor; without the block their default
  // action would end the process before it could clean up.
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return UniqueFd();
  return UniqueFd(::signalfd(-1, &stops, SFD_CLOEXEC));
}

int run(int argc, char** argv) {
  CommandLine line = parse_command_line(argc, argv);
  switch (line.action) {
    case Action::help:
      return write_output(help_text());
    case Action::version:
      return write_output("fsjson-restore " FSJSON_VERSION "\n");
    case Action::usage_error:
      return fail(line.error);
    case Action::restore:
      break;
  }
  if (line.owners && ::geteuid() != 0) return fail("fsjson-restore: --owners needs root\n");
  // Before anything is opened: a run refused for want of descriptors is
  // refused here, never part way.
  if (auto refusal = refuse_for_descriptors(line.document != "-")) return fail(*refusal);
  auto destination = split_destination(line.destination);
  if (!destination) return fail_path(line.destination, "expected a path ending in a new name");
  UniqueFd parent(::open(destination->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return fail_path(destination->parent, std::strerror(errno));
  struct stat status {};
  if (::fstatat(parent.fd, destination->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail_path(line.destination, "already exists");
  }
  if (errno != ENOENT) return fail_path(line.destination, std::strerror(errno));
  UniqueFd document;
  if (line.document != "-") {
    document = UniqueFd(::open(line.document.c_str(), O_RDONLY | O_CLOEXEC));
    if (document.fd < 0) return fail_path(line.document, std::strerror(errno));
  }
  UniqueFd stops = watch_stop_signals();
  if (stops.fd < 0)
    return fail("fsjson-restore: watching for signals: " + std::string(std::strerror(errno)) +
                "\n");
  // Entries are private while the tree is built; their modes are set exactly.
  ::umask(077);
  RestoreOptions options;
  options.owners = line.owners;
  options.report_fd = STDERR_FILENO;
  options.interrupt_fd = stops.fd;
  int document_fd = document.fd < 0 ? STDIN_FILENO : document.fd;
  ProgressLine progress = make_reader_progress_line(STDERR_FILENO, "fsjson-restore", document_fd);
  options.progress = &progress;
  RestoreOutcome outcome =
      restore_document(document_fd, {parent.fd, destination->name, line.destination}, options);
  progress_erase(progress);
  if (outcome.status == 1) return fail(outcome.error);
  // A signal ends the run silently, as it would have without being caught.
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // An exception leaving run unwinds its locals before the message is written, and ends in
    // status 1 like other failures.
    return run(argc, argv);
  } catch (const std::exception& error) {
    return fail("fsjson-restore: " + std::string(error.what()) + "\n");
  }
}
