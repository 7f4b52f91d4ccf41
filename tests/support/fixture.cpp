/*
 * Builds small file trees on disk for tests and prepares the texts they compare. The building
 * functions pass each system call's outcome to check, which throws std::runtime_error, so a test
 * stops at the step that failed. set_times belongs after the last write to an object, and for a
 * directory after its entries are made, because both move the modification time.
 */
#include "support/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("fixture: " + what);
}

}  // namespace

TempDir::TempDir() {
  std::string name = (fs::temp_directory_path() / "fsjson-test-XXXXXX").native();
  // mkdtemp fills in the X's within name's own buffer, so name is the real path from here on. It
  // creates the directory with mode 0700, which the chmod widens.
  check(::mkdtemp(name.data()) != nullptr, "mkdtemp");
  check(::chmod(name.c_str(), 0755) == 0, "chmod");
  path = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Give back the permissions tests took away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the symlink test a link could change the mode of a
    // directory outside the tree. The mode is changed before the iterator's next step tries to
    // enter the directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path, ignored);
}

std::string TempDir::operator/(std::string_view relative) const {
  return (path / relative).native();
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(out.good(), "write " + path);
  }
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void make_directory(const std::string& path, mode_t mode) {
  check(::mkdir(path.c_str(), mode) == 0, "mkdir " + path);
  // mkdir's mode is cut by the umask: 0777 under umask 022 would give 0755. The chmod sets exactly
  // the mode asked for.
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void make_symlink(const std::string& target, const std::string& path) {
  check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void set_times(const std::string& path, std::int64_t mtime, std::int64_t atime) {
  // utimensat takes the access time first, the reverse of this function's parameters.
  timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

std::string expand(std::string_view golden, const std::string& root) {
  std::string text;
  while (!golden.empty()) {
    std::size_t open = golden.find('{');
    std::size_t close = open == std::string_view::npos ? open : golden.find('}', open);
    std::string_view token = close == std::string_view::npos
                                 ? std::string_view{}
                                 : golden.substr(open + 1, close - open - 1);
    bool known = token == "uid" || token == "gid" || token.starts_with("ctime:") ||
                 token.starts_with("size:");
    if (!known) {
      // A brace that opens no placeholder is copied alone and the scan resumes just after it. In
      // {"size":{size:a}} the first brace pairs with the first closing one and is not known, and
      // the next round then finds {size:a}. With no brace left, the whole rest is copied and the
      // loop ends.
      std::size_t keep = open == std::string_view::npos ? golden.size() : open + 1;
      text += golden.substr(0, keep);
      golden.remove_prefix(keep);
      continue;
    }
    text += golden.substr(0, open);
    golden.remove_prefix(close + 1);
    if (token == "uid") {
      text += std::to_string(::geteuid());
    } else if (token == "gid") {
      text += std::to_string(::getegid());
    } else {
      std::string target = root + "/" + std::string(token.substr(token.find(':') + 1));
      struct stat status {};
      // stat follows links, so a symbolic link gives its target's size or change time.
      check(::stat(target.c_str(), &status) == 0, "stat " + target);
      text += std::to_string(token.starts_with("ctime:") ? status.st_ctim.tv_sec : status.st_size);
    }
  }
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_mismatch(const std::string& expected, const std::string& actual) {
  auto at = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  if (at.first == expected.end() && at.second == actual.end()) return {};
  auto offset = static_cast<std::size_t>(at.first - expected.begin());
  // The offset is at most the length of the shorter text, so neither substr can start past the
  // end. A mismatch at byte 100 shows bytes 60 to 139.
  std::size_t from = offset < 40 ? 0 : offset - 40;
  return "at byte " + std::to_string(offset) + ": expected ..." + expected.substr(from, 80) +
         "... got ..." + actual.substr(from, 80) + "...";
}
