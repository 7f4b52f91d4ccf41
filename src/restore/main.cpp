#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "json/serialize.h"
#include "json/text_sink.h"
#include "restore/command_line.h"
#include "restore/destination_path.h"
#include "restore/restore.h"
#include "restore/unique_fd.h"

namespace {

int fail(const std::string& line) {
  write_all(STDERR_FILENO, line);
  return 1;
}

int fail_path(const std::string& path, const std::string& what) {
  return fail("fsjson-restore: " + escape_string(path) + ": " + what + "\n");
}

// One directory stays open per level of the tree being built.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 8192);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run(int argc, char** argv) {
  CommandLine line = parse_command_line(argc, argv);
  switch (line.action) {
    case Action::help:
      return write_all(STDOUT_FILENO, help_text()) == 0 ? 0 : 1;
    case Action::version:
      return write_all(STDOUT_FILENO, "fsjson-restore " FSJSON_VERSION "\n") == 0 ? 0 : 1;
    case Action::usage_error:
      return fail(line.error);
    case Action::restore:
      break;
  }
  if (line.owners && ::geteuid() != 0) return fail("fsjson-restore: --owners needs root\n");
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
  raise_open_file_limit();
  // Entries are private while the tree is built; their modes are set exactly.
  ::umask(077);
  RestoreOptions options;
  options.owners = line.owners;
  options.report_fd = STDERR_FILENO;
  RestoreOutcome outcome =
      restore_document(document.fd < 0 ? STDIN_FILENO : document.fd,
                       {parent.fd, destination->name, line.destination}, options);
  if (outcome.status == 1) return fail(outcome.error);
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    return fail("fsjson-restore: " + std::string(error.what()) + "\n");
  }
}
