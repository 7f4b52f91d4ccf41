#include "restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "json/message_quote.h"
#include "reading/document_reader.h"
#include "reading/document_stream.h"
#include "restore/dir_entries.h"
#include "restore/document_reader.h"
#include "restore/remove_tree.h"
#include "restore/restore_handler.h"
#include "restore/run_descriptors.h"
#include "restore/staging_directory.h"

namespace {

// Descriptors restore_document opens once its document is read from: the
// staging directory, and two levels of the tree at least (a directory and
// the entry made in it), which is also what removing a partial tree at any
// depth takes. More keep more levels open, up to the build's window. The
// program counts these among what a whole run needs before it starts
// (restore/run_descriptors.h).
constexpr std::size_t kFewestDescriptors = 3;
constexpr std::size_t kMostDescriptors = 1 + 32;

// True when the root's entry in the staging directory is still the one this
// run made.
bool still_ours(const RestoreHandler& handler, int staging_fd) {
  struct stat status {};
  // The identity is unset until the root's entry is made, so it is tested before it is
  // dereferenced; device and inode together tell a replacement under the same name.
  return handler.root_identity &&
         ::fstatat(staging_fd, handler.root_entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         std::pair{status.st_dev, status.st_ino} == *handler.root_identity;
}

std::string destination_line(const Destination& destination, const std::string& what) {
  return "fsjson-restore: " + quote_for_message(destination.shown) + ": " + what + "\n";
}

// Builds the tree and moves it into place; returns the error line or
// nothing. Whatever is left in the staging directory is the caller's.
std::optional<std::string> build(RestoreHandler& handler, const Destination& destination) {
  if (std::optional<ReadError> error = read_document(handler)) {
    return offset_line("fsjson-restore", *error);
  }
  // start_restore_handler set `parent_fd` to the staging directory's descriptor, so the check and
  // the rename below use the same directory.
  if (!still_ours(handler, handler.parent_fd)) {
    return destination_line(destination, "the tree built for it was replaced by something else");
  }
  // From the staging directory's descriptor: whatever has become of its name,
  // this is the tree that was built.
  int error = ::renameat2(handler.parent_fd, handler.root_entry.c_str(), destination.parent_fd,
                          destination.name.c_str(), RENAME_NOREPLACE) == 0
                  ? 0
                  : errno;
  // RENAME_NOREPLACE makes the kernel refuse an existing destination in the rename itself, leaving
  // no gap between a check and the move.
  if (error == EEXIST) return destination_line(destination, "already exists");
  if (error != 0) return destination_line(destination, std::strerror(error));
  return std::nullopt;
}

int status_of_failure(const RestoreHandler& handler) {
  // A signal outranks the other causes: SIGINT, number 2, gives 130.
  if (handler.in->interrupted != 0) return 128 + handler.in->interrupted;
  if (handler.report_error == EPIPE) return 128 + SIGPIPE;
  return 1;
}

}  // namespace

RestoreOutcome restore_document(int document_fd, const Destination& destination,
                                const RestoreOptions& options) {
  DocumentStream in;
  try {
    in = make_document_stream(document_fd, options.interrupt_fd);
  } catch (const std::bad_alloc&) {
    return {1, "fsjson-restore: out of memory\n"};
  }
  in.progress = options.progress;
  if (std::optional<ReadError> framing = skip_count_prefix(in)) {
    return {1, offset_line("fsjson-restore", *framing)};
  }
  // Nothing is made that a run could not remove again.
  FreeDescriptors free = free_descriptors(kMostDescriptors);
  if (free.count < kFewestDescriptors) return {1, too_few_descriptors(free, kFewestDescriptors)};
  StagingDirectory staging = make_staging_directory(destination.parent_fd);
  if (staging.entry.replaced) {
    return {1, destination_line(destination,
                                "the staging directory made beside it was replaced "
                                "by something else")};
  }
  if (staging.entry.error != 0) {
    return {1, destination_line(destination, "making a staging directory beside it: " +
                                                 std::string(std::strerror(staging.entry.error)))};
  }
  RestoreHandler handler;
  handler.in = &in;
  handler.root_entry = destination.name;
  handler.owners = options.owners;
  handler.open_levels = free.count - 1;
  handler.report_fd = options.report_fd;
  handler.byte_runs = options.byte_runs;
  handler.decoder = options.decoder.value_or(widest_decoder());
  if (handler.byte_runs) handler.decoders = make_content_decoders(handler.decoder);
  std::optional<std::string> error;
  try {
    start_restore_handler(handler, in, staging.entry.fd.fd, destination.shown);
    error = build(handler, destination);
  } catch (const std::bad_alloc&) {
    error = "fsjson-restore: out of memory\n";
  } catch (const std::exception& failure) {
    error = "fsjson-restore: " + std::string(failure.what()) + "\n";
  }
  RestoreOutcome outcome{handler.skipped ? 2 : 0, ""};
  if (error) {
    // Writes in flight first, then descriptors, then the partial tree,
    // entry by entry.
    wait_written(handler.writes);
    handler.frames.clear();
    remove_tree(staging.entry.fd.fd, handler.root_entry);
    outcome = {status_of_failure(handler), *error};
  }
  remove_staging_directory(destination.parent_fd, staging);
  return outcome;
}
