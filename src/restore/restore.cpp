#include "restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "json/serialize.h"
#include "reading/document_reader.h"
#include "reading/document_stream.h"
#include "restore/dir_entries.h"
#include "restore/document_reader.h"
#include "restore/remove_tree.h"
#include "restore/restore_handler.h"

namespace {

// True when the root's temporary entry is still the one this run made.
bool still_ours(const RestoreHandler& handler, int parent_fd) {
  struct stat status {};
  return !handler.root_entry.empty() && handler.root_identity &&
         ::fstatat(parent_fd, handler.root_entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         std::pair{status.st_dev, status.st_ino} == *handler.root_identity;
}

std::string destination_line(const Destination& destination, const std::string& what) {
  return "fsjson-restore: " + escape_string(destination.shown) + ": " + what + "\n";
}

// Builds the tree; returns the error line or nothing. The temporary entry,
// when one was made, is left for the caller to remove or rename.
std::optional<std::string> build(RestoreHandler& handler, const Destination& destination) {
  if (std::optional<ReadError> error = read_document(handler)) {
    return offset_line("fsjson-restore", *error);
  }
  // Only what this run made goes into place, not something swapped in for it.
  if (!still_ours(handler, destination.parent_fd)) {
    return destination_line(destination, "the tree built for it was replaced by something else");
  }
  int error = rename_entry(destination.parent_fd, handler.root_entry, destination.name);
  if (error == EEXIST) return destination_line(destination, "already exists");
  if (error != 0) return destination_line(destination, std::strerror(error));
  handler.root_entry.clear();
  return std::nullopt;
}

}  // namespace

RestoreOutcome restore_document(int document_fd, const Destination& destination,
                                const RestoreOptions& options) {
  DocumentStream in = make_document_stream(document_fd);
  std::optional<ReadError> framing = skip_count_prefix(in);
  if (framing) return {1, offset_line("fsjson-restore", *framing)};
  RestoreHandler handler =
      make_restore_handler(in, destination.parent_fd, escape_string(destination.shown));
  handler.owners = options.owners;
  handler.report_fd = options.report_fd;
  handler.byte_runs = options.byte_runs;
  std::optional<std::string> error;
  try {
    error = build(handler, destination);
  } catch (const std::bad_alloc&) {
    error = "fsjson-restore: out of memory\n";
  } catch (const std::exception& failure) {
    error = "fsjson-restore: " + std::string(failure.what()) + "\n";
  }
  if (!error) return {handler.skipped ? 2 : 0, ""};
  // Descriptors first, then the partial tree, entry by entry; what someone
  // else put in its place is theirs.
  handler.frames.clear();
  if (still_ours(handler, destination.parent_fd)) {
    remove_tree(destination.parent_fd, handler.root_entry);
  }
  return {1, *error};
}
