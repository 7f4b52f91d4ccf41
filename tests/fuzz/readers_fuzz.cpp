// libFuzzer target: arbitrary bytes read as a document by fsjson-restore and
// by fsjson-lines, which check it with one grammar. Where the grammar or the
// JSON reader refuses it ("expected ..."), both must refuse it with the same
// text at the same byte offset; where one of them fails at its own job (a
// name the file system will not take, a root that cannot be restored), the
// other must accept the document or refuse only something after that offset.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "document_lines/write_lines.h"
#include "restore/remove_tree.h"
#include "restore/restore.h"
#include "system/unique_fd.h"

namespace {

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// A refusal: its byte offset, and whether it is the grammar's (or the
// reader's), which both programs give alike.
struct Refusal {
  std::size_t offset = 0;
  std::string text;  // after the program's name
  bool grammar = false;
};

std::optional<Refusal> refusal_of(int status, const std::string& line, std::string_view program) {
  if (status != 1) return std::nullopt;
  if (!line.starts_with(program) || !line.ends_with("\n")) fault("no message line: " + line);
  Refusal refusal{0, line.substr(program.size(), line.size() - program.size() - 1), false};
  constexpr std::string_view kOffset = "byte offset ";
  if (refusal.text.starts_with(kOffset)) {
    std::size_t colon = refusal.text.find(": ");
    refusal.offset = std::stoull(refusal.text.substr(kOffset.size(), colon - kOffset.size()));
    refusal.grammar = refusal.text.compare(colon + 2, 8, "expected") == 0;
  }
  return refusal;
}

UniqueFd document_of(const std::uint8_t* data, std::size_t size) {
  UniqueFd document(::memfd_create("document", MFD_CLOEXEC));
  if (document.fd < 0 || ::write(document.fd, data, size) != static_cast<ssize_t>(size) ||
      ::lseek(document.fd, 0, SEEK_SET) != 0) {
    fault("scratch document");
  }
  return document;
}

// One side refused for its own job at `own`; the other refused `other`, if anything.
void expect_later(const Refusal& own, const std::optional<Refusal>& other) {
  if (other && (!other->grammar || other->offset < own.offset)) {
    fault("one reader failed at its own job (" + own.text + "), the other earlier: " + other->text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string root = (std::filesystem::temp_directory_path() / "readers-fuzz-XXXXXX").native();
  if (::mkdtemp(root.data()) == nullptr) fault("mkdtemp");
  UniqueFd scratch(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (scratch.fd < 0) fault("scratch directory");

  RestoreOptions options;
  options.report_fd = -1;
  UniqueFd restore_input = document_of(data, size);
  RestoreOutcome restored =
      restore_document(restore_input.fd, {scratch.fd, "dest", "dest"}, options);

  UniqueFd lines_input = document_of(data, size);
  UniqueFd lines_output(::memfd_create("lines", MFD_CLOEXEC));
  if (lines_output.fd < 0) fault("scratch output");
  LinesOutcome listed =
      write_lines(lines_input.fd, size % 2 == 0, lines_output.fd, {}, root, nullptr);

  std::optional<Refusal> by_restore =
      refusal_of(restored.status, restored.error, "fsjson-restore: ");
  std::optional<Refusal> by_lines = refusal_of(listed.status, listed.error, "fsjson-lines: ");
  if (by_restore && !by_restore->grammar) {
    expect_later(*by_restore, by_lines);
  } else if (by_lines && !by_lines->grammar) {
    expect_later(*by_lines, by_restore);
  } else if (by_restore.has_value() != by_lines.has_value() ||
             (by_restore && by_restore->text != by_lines->text)) {
    fault("the readers differ: fsjson-restore " +
          (by_restore ? by_restore->text : std::string("accepts")) + " / fsjson-lines " +
          (by_lines ? by_lines->text : std::string("accepts")));
  }

  if (restored.status != 1) remove_tree(scratch.fd, "dest");
  if (::rmdir(root.c_str()) != 0) fault("something was left beside the destination");
  return 0;
}
