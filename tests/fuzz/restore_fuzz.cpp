// libFuzzer target: arbitrary bytes restored as a document into a scratch
// directory. Nothing may appear outside the destination, the destination
// exists exactly when the restore succeeded, no symbolic link is ever made,
// and taking runs of content bytes directly, with each block decoder the CPU
// has, must give the same outcome and the same tree as leaving every byte to
// the JSON reader.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "reading/byte_block.h"
#include "restore/remove_tree.h"
#include "restore/restore.h"
#include "system/unique_fd.h"

namespace {

// Aborting is what makes libFuzzer keep the input as a crash. Since this never returns, callers
// use a descriptor or pointer straight after checking it.
[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The names come back sorted, since readdir promises no order and trees are compared as text.
// closedir also closes the descriptor given to fdopendir, so that one is a duplicate and dirfd
// stays open for the caller. The duplicate shares dirfd's read position, so a second listing
// through the same descriptor would start at the end: list each descriptor once.
std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> names;
  int listing = ::dup(dirfd);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) fault("cannot list a scratch directory");
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Everything a restore sets, for one entry and all below it.
std::string describe(int dirfd, const std::string& name) {
  struct stat status {};
  // Without following links, so that the check below sees a link itself, and before the entry is
  // opened, since reading a file or listing a directory may move its access time.
  if (::fstatat(dirfd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fault("entry vanished");
  std::string text = name + " " + std::to_string(status.st_mode) + " " +
                     std::to_string(status.st_mtim.tv_sec) + " " +
                     std::to_string(status.st_atim.tv_sec);
  if (S_ISLNK(status.st_mode)) fault("a symbolic link was made: " + name);
  if (S_ISREG(status.st_mode)) {
    UniqueFd file(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    if (file.fd < 0 || ::read(file.fd, bytes.data(), bytes.size()) != status.st_size) {
      fault("cannot read a restored file");
    }
    text += " [" + bytes + "]";
  }
  if (S_ISDIR(status.st_mode)) {
    UniqueFd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) fault("cannot open a restored directory");
    text += " {";
    for (const std::string& child : names_in(dir.fd)) text += describe(dir.fd, child) + ",";
    text += "}";
  }
  return text;
}

// The tree stays empty when the status is 1, as there is then no destination to describe.
struct Run {
  RestoreOutcome outcome;
  std::string tree;
};

// Runs one restore in a fresh scratch directory, checks what it left around the destination and
// removes it all, so that no run sees another's files. A failed check aborts before the removal
// and leaves the directory behind.
Run restore_once(const std::uint8_t* data, std::size_t size, bool byte_runs,
                 ByteRunDecoder decoder = ByteRunDecoder::portable) {
  std::string root = (std::filesystem::temp_directory_path() / "restore-fuzz-XXXXXX").native();
  if (::mkdtemp(root.data()) == nullptr) fault("mkdtemp");
  UniqueFd scratch(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The destination goes one level further down, so that an entry made through ".." still lands in
  // the scratch directory, where the listing below finds it.
  if (scratch.fd < 0 || ::mkdirat(scratch.fd, "parent", 0700) != 0) fault("scratch directory");
  UniqueFd parent(::openat(scratch.fd, "parent", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd document(::memfd_create("document", MFD_CLOEXEC));
  // Writing leaves the offset at the end of the document, hence the seek back to 0 before the
  // restore reads it.
  if (parent.fd < 0 || document.fd < 0 ||
      ::write(document.fd, data, size) != static_cast<ssize_t>(size) ||
      ::lseek(document.fd, 0, SEEK_SET) != 0) {
    fault("scratch document");
  }
  RestoreOptions options;
  options.report_fd = -1;
  options.byte_runs = byte_runs;
  options.decoder = decoder;
  Run run{restore_document(document.fd, {parent.fd, "dest", "dest"}, options), ""};

  if (names_in(scratch.fd) != std::vector<std::string>{"parent"}) {
    fault("an entry appeared beside the destination's parent");
  }
  std::vector<std::string> expected;
  if (run.outcome.status != 1) expected.emplace_back("dest");
  if (names_in(parent.fd) != expected) {
    fault("the destination's parent holds something else: status " +
          std::to_string(run.outcome.status) + " " + run.outcome.error);
  }
  if (run.outcome.status != 1) run.tree = describe(parent.fd, "dest");
  // rmdir takes only an empty directory, so the tree goes first.
  remove_tree(scratch.fd, "parent");
  ::rmdir(root.c_str());
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // This run is the reference for each decoder. Where both runs end with status 1 both trees are
  // empty, and the messages alone are compared.
  Run slow = restore_once(data, size, false);
  for (ByteRunDecoder decoder :
       {ByteRunDecoder::portable, ByteRunDecoder::avx2, ByteRunDecoder::avx512}) {
    if (!decoder_supported(decoder)) continue;
    Run fast = restore_once(data, size, true, decoder);
    std::string which = "decoder " + std::to_string(static_cast<int>(decoder)) + ": ";
    if (fast.outcome.status != slow.outcome.status || fast.outcome.error != slow.outcome.error) {
      fault(which + "byte runs change the outcome: " + fast.outcome.error + " / " +
            slow.outcome.error);
    }
    if (fast.tree != slow.tree) fault(which + "byte runs change the tree");
  }
  return 0;
}
