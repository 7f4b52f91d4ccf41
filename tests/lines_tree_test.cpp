// fsjson-lines --tree end to end: the lines of a tree read by fsjson's engine
// are the lines of its document, byte for byte, on one CPU and all, under a
// limit on descriptors, with paths relative to the root or not; --no-digest
// leaves the digests out; what fsjson reports becomes fsjson-lines' message;
// a file that changes as it is read has a null digest and a warning.
// --physical writes links as lines of their own and every object's identity
// and mode (the special bits too) as lstat has them; --keep-going writes
// each fault of the tree as a warning after its node's line, walks the rest
// and ends with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/fixture.h"
#include "support/json_reader.h"
#include "support/run_tool.h"

namespace {

// Sets the times of every object below `root`, and its own, so that reading
// the tree twice moves no access time.
void stamp_tree(const std::string& root) {
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    set_times(it->path().native());
  }
  set_times(root);
}

void names_not_utf8(const std::string& root) {
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    write_file(root + "/" + std::string(1, static_cast<char>(byte)), "b");
  }
  // The rule's own characters, U+F780 and U+F7FF, in names valid and not.
  make_directory(root + "/\xef\x9e\x80");
  write_file(root + "/\xef\x9e\x80/\xef\x9f\xbf\xff", "x");
  write_file(root + "/caf\xc3\xa9\xc3", "y");
}

void links(const std::string& root) {
  make_directory(root + "/d");
  write_file(root + "/d/f", "linked\n");
  make_symlink("d/f", root + "/to_file");
  make_symlink("d", root + "/to_dir");
  make_symlink("nowhere", root + "/dangling");
  make_symlink("..", root + "/d/up");  // a directory cycle: a warning
  if (::link((root + "/d/f").c_str(), (root + "/hard").c_str()) != 0) {
    ADD_FAILURE() << "link: " << std::strerror(errno);
  }
}

void special_files(const std::string& root) {
  if (::mkfifo((root + "/fifo").c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = root + "/socket";
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE();
  ::close(fd);
  if (::geteuid() == 0 && ::mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    ADD_FAILURE() << "mknod";
  }
  write_file(root + "/empty", "");
  // Data, a hole larger than a read of a digest, and data at the end.
  write_file(root + "/sparse", "start");
  int sparse = ::open((root + "/sparse").c_str(), O_WRONLY);
  if (::pwrite(sparse, "end", 3, 3 << 20) != 3) ADD_FAILURE() << "pwrite";
  ::close(sparse);
  write_file(root + "/large", std::string(700000, 'z') + "tail");
}

// 3000 levels below the root, a file at the bottom: made through
// descriptors, as the paths are longer than the system takes.
void deep(const std::string& root) {
  timespec times[2] = {{static_cast<time_t>(kAtime), 0}, {static_cast<time_t>(kMtime), 0}};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < 3000; ++level) {
    if (::mkdirat(fd, "d", 0755) != 0) ADD_FAILURE() << "mkdirat";
    (void)::utimensat(fd, "d", times, 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  (void)::write(file, "bottom", 6);
  ::close(file);
  (void)::utimensat(fd, "f", times, 0);
  ::close(fd);
  set_times(root);
}

// Files larger than the writer holds whole once the budget is that of a
// machine of kSmallMemory: the document streams them (with --content, so
// do the lines), one with a hole in the middle.
constexpr std::size_t kSmallMemory = std::size_t{32} << 20;
void streamed(const std::string& root) {
  write_file(root + "/streamed", std::string(1500000, 's'));
  write_file(root + "/holed", "begin");
  int fd = ::open((root + "/holed").c_str(), O_WRONLY);
  if (::pwrite(fd, "end", 3, 1800000) != 3) ADD_FAILURE() << "pwrite";
  ::close(fd);
}

// Files the scan digests as it examines them (up to a mebibyte, in a
// directory whose files are not all tiny) beside ones left for the
// read-ahead: larger, or in a directory of tiny files only.
void digest_sizes(const std::string& root) {
  make_directory(root + "/sizes");
  for (std::size_t bytes :
       {std::size_t{1}, std::size_t{8} << 10, std::size_t{300} << 10, std::size_t{1} << 20,
        (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
    write_file(root + "/sizes/" + std::to_string(bytes), std::string(bytes, 'q'));
  }
  make_directory(root + "/tiny");
  for (char name : {'a', 'b', 'c'}) write_file(root + "/tiny/" + name, std::string(1, name));
}

struct TreeCase {
  const char* what;
  std::function<void(const std::string&)> make;
  bool stamp;                      // the times are set after: no deeper than paths allow
  std::string limit;               // a shell's ulimit -n for both runs, or empty
  std::vector<std::string> env{};  // for both runs
};

const std::vector<TreeCase>& tree_cases() {
  static const std::vector<TreeCase> cases = {
      {"names not UTF-8", names_not_utf8, true, ""},
      {"links and hard links", links, true, ""},
      {"special files", special_files, true, ""},
      {"deep, few descriptors", deep, false, "16"},
      {"files digested by the scan and after it", digest_sizes, true, ""},
      {"streamed files",
       streamed,
       true,
       "",
       {"LD_PRELOAD=" FSJSON_RACE_PRELOAD, "FSJSON_RACE_MEMORY=" + std::to_string(kSmallMemory),
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}},
  };
  return cases;
}

// Runs `command` (words for sh, with $0 the fsjson binary, $1 the root and
// $2 fsjson-lines) on `cpus`, under the case's limit.
RunResult run_shell(const TreeCase& test, const std::string& command, const std::string& root,
                    const std::string& cpus) {
  std::string limit = test.limit.empty() ? "" : "ulimit -n " + test.limit + " && ";
  RunOptions options;
  options.cpus = cpus;
  options.env = test.env;
  return run_command({"sh", "-c", limit + command, FSJSON_BINARY, root, FSJSON_LINES_BINARY},
                     options);
}

std::string words(const std::vector<std::string>& options) {
  std::string text;
  for (const std::string& option : options) text += " " + option;
  return text;
}

// fsjson's messages as fsjson-lines words them.
std::string as_lines_messages(std::string err) {
  for (std::size_t at = err.find("fsjson: "); at != std::string::npos;
       at = err.find("fsjson: ", at)) {
    err.replace(at, 8, "fsjson-lines: ");
    at += 14;
  }
  return err;
}

// The lines with each run's start taken out, the one member two runs of
// the same tree may differ in (when a second passes between them).
std::string without_run_start(const std::string& lines) {
  const std::string key = ",\"run_start\":";
  std::string text;
  std::size_t from = 0;
  for (std::size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, from)) {
    text.append(lines, from, at - from);
    from = lines.find(',', at + 1);
  }
  return text + lines.substr(from);
}

// The lines with every `"sha256":null,` and `"sha256":"HEX",` taken out.
std::string without_digests(const std::string& lines) {
  const std::string key = "\"sha256\":";
  std::string text;
  std::size_t from = 0;
  for (std::size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, from)) {
    text.append(lines, from, at - from);
    from = lines.find(',', at) + 1;
  }
  return text + lines.substr(from);
}

// The lines of the root "t" with paths relative to it.
std::string as_relative(const std::string& lines) {
  std::string text;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{\"path\":\"t\",")) {
      line.replace(9, 1, ".");
    } else if (line.starts_with("{\"path\":\"t/")) {
      line.erase(9, 2);
    }
    text += line + "\n";
  }
  return text;
}

TEST(LinesTree, TheLinesOfTheTreesDocument) {
  for (const TreeCase& test : tree_cases()) {
    TempDir dir;
    std::string root = dir / "t";
    make_directory(root);
    test.make(root);
    if (test.stamp) stamp_tree(root);
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"--stable"}, {"--content"}, {"--relative", "--stable"}};
    std::map<std::string, std::string> stable_lines;  // by CPUs
    for (const auto& options : option_sets) {
      for (const char* cpus : {"0", ""}) {
        SCOPED_TRACE(std::string(test.what) + "," + words(options) + " on CPUs '" + cpus + "'");
        RunResult document =
            run_shell(test, "\"$0\" -c \"$1\" | \"$2\"" + words(options), root, cpus);
        RunResult tree = run_shell(test, "exec \"$2\" --tree \"$1\"" + words(options), root, cpus);
        ASSERT_EQ(tree.status, 0) << tree.err.substr(0, 300);
        EXPECT_NE(tree.out, "");
        EXPECT_EQ(first_mismatch(document.out, tree.out), "");
        EXPECT_EQ(tree.err, as_lines_messages(document.err));
        if (options == std::vector<std::string>{"--stable"}) stable_lines[cpus] = tree.out;
        if (!options.empty() && options.front() == "--relative") {
          EXPECT_EQ(first_mismatch(as_relative(stable_lines[cpus]), tree.out), "");
        }
      }
    }
    // Without digests: the same lines with the member left out, and no file
    // is read.
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(test.what) + ", --no-digest on CPUs '" + cpus + "'");
      RunResult digests = run_shell(test, "exec \"$2\" --tree \"$1\"", root, cpus);
      RunResult none = run_shell(test, "exec \"$2\" --tree \"$1\" --no-digest", root, cpus);
      ASSERT_EQ(none.status, 0) << none.err.substr(0, 300);
      EXPECT_EQ(first_mismatch(without_digests(digests.out), none.out), "");
      EXPECT_EQ(none.err, digests.err);
    }
  }
}

// The scan's window of entries ahead of the writer, made tiny by a machine
// of kTinyMemory (a few entries, so that every tree here fills it), gives
// the same lines and messages as the default window, on one CPU and all.
constexpr std::size_t kTinyMemory = std::size_t{1} << 20;
void wide(const std::string& root) {
  for (int d = 0; d < 12; ++d) {
    std::string sub = root + "/d" + std::to_string(d);
    make_directory(sub);
    make_directory(sub + "/inner");
    write_file(sub + "/inner/f", std::to_string(d));
    for (std::size_t f = 0; f < 6; ++f) {
      write_file(sub + "/f" + std::to_string(f), std::string(f, 'w'));
    }
  }
}

TEST(LinesTree, ATinyWindowGivesTheSameLines) {
  std::vector<TreeCase> cases = tree_cases();
  cases.push_back({"wide", wide, true, ""});
  for (const TreeCase& test : cases) {
    TempDir dir;
    std::string root = dir / "t";
    make_directory(root);
    test.make(root);
    if (test.stamp) stamp_tree(root);
    TreeCase tiny = test;
    std::erase_if(tiny.env,
                  [](const std::string& word) { return word.starts_with("FSJSON_RACE_MEMORY="); });
    if (tiny.env.empty()) {
      tiny.env = {"LD_PRELOAD=" FSJSON_RACE_PRELOAD,
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    }
    tiny.env.push_back("FSJSON_RACE_MEMORY=" + std::to_string(kTinyMemory));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--physical"}, {"--no-digest", "--physical"}}) {
      std::string command = "exec \"$2\" --tree \"$1\"" + words(options);
      RunResult first = run_shell(test, command, root, "0");
      ASSERT_EQ(first.status, 0) << first.err.substr(0, 300);
      for (const TreeCase* window : {&test, static_cast<const TreeCase*>(&tiny)}) {
        for (const char* cpus : {"0", ""}) {
          SCOPED_TRACE(std::string(test.what) + "," + words(options) + " on CPUs '" + cpus + "', " +
                       (window == &tiny ? "tiny" : "default") + " window");
          RunResult lines = run_shell(*window, command, root, cpus);
          EXPECT_EQ(lines.status, 0);
          EXPECT_EQ(first_mismatch(without_run_start(first.out), without_run_start(lines.out)), "");
          EXPECT_EQ(lines.err, first.err);
        }
      }
    }
  }
}

TEST(LinesTree, ErrorsAndUsage) {
  TempDir dir;
  make_directory(dir / "t");
  make_symlink("nowhere", dir / "dangling");
  const std::string usage = kLinesTreeUsage;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a path that does not exist",
       {"--tree", dir / "none"},
       "fsjson-lines: \"" + (dir / "none") + "\": No such file or directory\n"},
      {"a dangling link as the root",
       {"--tree", dir / "dangling"},
       "fsjson-lines: \"" + (dir / "dangling") + "\": No such file or directory\n"},
      {"--tree without its PATH", {"--tree"}, "fsjson-lines: --tree needs a PATH" + usage},
      {"--tree with a DOCUMENT",
       {"--tree", dir / "t", "doc.json"},
       "fsjson-lines: --tree takes no DOCUMENT" + usage},
      {"--no-digest without --tree",
       {"--no-digest", dir / "t"},
       "fsjson-lines: --no-digest needs --tree" + usage},
      {"--physical without --tree",
       {"--physical", dir / "t"},
       "fsjson-lines: --physical needs --tree" + usage},
      {"--keep-going without --tree",
       {"--keep-going", "-"},
       "fsjson-lines: --keep-going needs --tree" + usage},
      {"--no-digest with --content",
       {"--tree", dir / "t", "--no-digest", "--content"},
       "fsjson-lines: --content and --no-digest exclude each other" + usage},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    RunResult result = run_lines(test.args);
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }
}

// A file that changes each time it is read, and one a write under way
// tears: null, with a warning, on one CPU and all; so is one that cannot be
// opened for reading. One removed after the scan, or swapped for a FIFO
// (never opened: the interposer would say so), is null without one; so is
// one swapped for a link to another file, with --physical. Each as a tiny
// file and a large one, digested after the scan, and as one of 8 KiB,
// which the scan digests as it examines it: there the object is removed or
// swapped between its status and the open that locates it.
TEST(LinesTree, FileThatChangesAsItIsRead) {
  const std::string changed = "file changed as we read it";
  struct Case {
    const char* race;
    std::size_t bytes;
    std::string warning;
    std::vector<std::string> env{};
    bool physical = false;
  };
  const std::size_t kScanned = std::size_t{8} << 10;
  const std::size_t kLarge = (std::size_t{1} << 20) + 1;
  const std::vector<Case> cases = {
      {"grow-always", 3, changed},
      {"grow-always", kScanned, changed},
      {"mid-write", 3, changed},
      {"mid-write", kScanned, changed},
      {"mid-write", std::size_t{1} << 20, changed},
      {"mid-write", kLarge, changed},
      {"fail", 3, "Permission denied, content not read", {"FSJSON_RACE_ERRNO=13"}},
      {"fail", kScanned, "Permission denied, content not read", {"FSJSON_RACE_ERRNO=13"}},
      {"remove-at-open", 3, ""},
      {"remove-at-open", kScanned, ""},
      {"remove-at-open", kLarge, ""},
      {"fifo", 3, ""},
      {"fifo", kScanned, ""},
      {"fifo", kLarge, ""},
      {"link", 3, "", {}, true},
      {"link", kScanned, "", {}, true},
      {"link", kLarge, "", {}, true},
  };
  for (const Case& test : cases) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(test.race) + ", " + std::to_string(test.bytes) + " bytes" +
                   words(test.env) + ", CPUs '" + cpus + "'");
      TempDir dir;
      make_directory(dir / "d");
      write_file(dir / "d/f", std::string(test.bytes, 'x'));
      set_times(dir / "d/f");
      write_file(dir / "other", "not the file");
      RunOptions options;
      options.cpus = cpus;
      options.env = {std::string("LD_PRELOAD=") + FSJSON_RACE_PRELOAD,
                     std::string("FSJSON_RACE=") + test.race, "FSJSON_RACE_PATH=" + (dir / "d/f"),
                     "FSJSON_RACE_TARGET=" + (dir / "other"),
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
      options.env.insert(options.env.end(), test.env.begin(), test.env.end());
      std::vector<std::string> args = {"--tree", dir / "d", "--stable"};
      if (test.physical) args.emplace_back("--physical");
      RunResult result = run_lines(args, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, test.warning.empty() ? ""
                                                 : "fsjson-lines: \"" + (dir / "d/f") +
                                                       "\": " + test.warning + "\n");
      EXPECT_NE(result.out.find("{\"path\":\"d/f\",\"sha256\":null,"), std::string::npos)
          << result.out;
    }
  }
}

std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const JsonValue& member(const JsonValue& line, const std::string& key) {
  static const JsonValue missing;
  const auto& object = std::get<JsonObject>(line.value);
  auto found = object.find(key);
  return found == object.end() ? missing : found->second;
}

std::int64_t number_of(const JsonValue& line, const std::string& key) {
  const JsonValue& value = member(line, key);
  return std::holds_alternative<std::int64_t>(value.value) ? std::get<std::int64_t>(value.value)
                                                           : -1;
}

// With --content, a file larger than the budget for content is read and
// written a stretch at a time, as the document writes it: one that shrinks
// or grows meanwhile keeps what was read, its size says how much, and a
// warning says it changed; so does one that a write under way tore, its
// status unmoved, which a second read of a file written lately tells.
TEST(LinesTree, StreamedFileThatChangesKeepsWhatWasRead) {
  // A budget of 8 MiB: files above 2 MiB are streamed, in stretches of 2 MiB.
  const std::string memory = "FSJSON_RACE_MEMORY=" + std::to_string(std::size_t{128} << 20);
  constexpr std::size_t kSize = std::size_t{5} << 20;
  struct Case {
    const char* race;
    std::size_t kept;  // bytes in the line
  };
  for (const Case& test : {Case{"shrink", kSize / 2}, Case{"grow", kSize},
                           Case{"grow-always", kSize}, Case{"mid-write", kSize}}) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(test.race) + " on CPUs '" + cpus + "'");
      TempDir dir;
      make_directory(dir / "d");
      std::string file = dir / "d/f";
      std::string bytes(kSize, '\0');
      for (std::size_t at = 0; at < kSize; ++at) bytes[at] = static_cast<char>(at * 7 + at / 4099);
      write_file(file, bytes);
      set_times(file);
      RunOptions options;
      options.cpus = cpus;
      options.env = {std::string("LD_PRELOAD=") + FSJSON_RACE_PRELOAD,
                     std::string("FSJSON_RACE=") + test.race, "FSJSON_RACE_PATH=" + file, memory,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
      RunResult result = run_lines({"--tree", dir / "d", "--content", "--stable"}, options);
      // The torn write had done its first half when the file was read.
      std::string read = std::string(test.race) == "mid-write"
                             ? read_file(file).substr(0, kSize / 2) + bytes.substr(kSize / 2)
                             : read_file(file).substr(0, test.kept);
      std::string content = "[";
      for (char byte : read) content += std::to_string(static_cast<unsigned char>(byte)) + ",";
      content.back() = ']';
      std::vector<std::string> lines = lines_in(result.out);
      ASSERT_EQ(lines.size(), 2U) << result.err;
      std::string start = "{\"path\":\"d/f\",\"content\":" + content + ",";
      EXPECT_EQ(first_mismatch(start, lines[1].substr(0, start.size())), "");
      EXPECT_NE(lines[1].find(",\"size\":" + std::to_string(test.kept) + ","), std::string::npos)
          << lines[1].substr(start.size());
      EXPECT_EQ(result.err, "fsjson-lines: \"" + file + "\": file changed as we read it\n");
      EXPECT_EQ(result.status, 0);
    }
  }
}

// Links to a file, to a directory, to nothing and to a name that is not
// UTF-8, and a file with two names: each line's identity is lstat's, each
// link a line with its target, on one CPU and all alike.
TEST(LinesTree, PhysicalLinesAreLinksAndIdentities) {
  TempDir dir;
  std::string root = dir / "t";
  make_directory(root);
  make_directory(root + "/d");
  write_file(root + "/d/f", "linked\n");
  ASSERT_EQ(::link((root + "/d/f").c_str(), (root + "/hard").c_str()), 0);
  make_symlink("d/f", root + "/to_file");
  make_symlink("d", root + "/to_dir");
  make_symlink("nowhere", root + "/dangling");
  make_symlink("caf\xc3\xa9\xff", root + "/odd");
  stamp_tree(root);
  const std::map<std::string, std::string> targets = {{"to_file", "d/f"},
                                                      {"to_dir", "d"},
                                                      {"dangling", "nowhere"},
                                                      {"odd", "caf\xc3\xa9\xef\x9f\xbf"}};
  // Sorted keys, but for the digest, in the document's place of content.
  const std::vector<std::string> order = {"path",   "atime",      "sha256",   "ctime",  "ctime_ns",
                                          "device", "file_inode", "group",    "inode",  "links",
                                          "mode",   "mtime",      "mtime_ns", "name",   "owner",
                                          "parent", "run_start",  "size",     "target", "type"};
  std::string one_cpu;
  for (const char* cpus : {"0", ""}) {
    SCOPED_TRACE(std::string("CPUs '") + cpus + "'");
    RunOptions options;
    options.cpus = cpus;
    RunResult result = run_lines({"--tree", root, "--physical", "--relative"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (*cpus != '\0') one_cpu = without_run_start(result.out);
    EXPECT_EQ(without_run_start(result.out), one_cpu);
    std::set<std::string> paths;
    std::map<std::string, std::int64_t> file_inodes;
    std::set<std::int64_t> run_starts;
    for (const std::string& text : lines_in(result.out)) {
      SCOPED_TRACE(text);
      std::optional<JsonValue> line = read_json(text);
      ASSERT_TRUE(line);
      std::string path = std::get<std::string>(member(*line, "path").value);
      paths.insert(path);
      struct stat status {};
      std::string object = root;
      if (path != ".") object.append("/").append(path);
      ASSERT_EQ(::lstat(object.c_str(), &status), 0);
      EXPECT_EQ(number_of(*line, "device"), static_cast<std::int64_t>(status.st_dev));
      EXPECT_EQ(number_of(*line, "file_inode"), static_cast<std::int64_t>(status.st_ino));
      EXPECT_EQ(number_of(*line, "links"), static_cast<std::int64_t>(status.st_nlink));
      EXPECT_EQ(number_of(*line, "mtime_ns"), status.st_mtim.tv_nsec);
      EXPECT_EQ(number_of(*line, "ctime_ns"), status.st_ctim.tv_nsec);
      run_starts.insert(number_of(*line, "run_start"));
      file_inodes[path] = number_of(*line, "file_inode");
      bool link = S_ISLNK(status.st_mode);
      EXPECT_EQ(member(*line, "type"), JsonValue(link                      ? "symlink"
                                                 : S_ISDIR(status.st_mode) ? "directory"
                                                                           : "regular"));
      EXPECT_EQ(member(*line, "target"), link ? JsonValue(targets.at(path)) : JsonValue());
      EXPECT_EQ(std::holds_alternative<std::string>(member(*line, "sha256").value),
                S_ISREG(status.st_mode));
      std::size_t at = 0;
      std::size_t keys = 0;
      for (const std::string& key : order) {
        if (key == "target" && !link) continue;
        std::size_t found = text.find("\"" + key + "\":", at);
        EXPECT_NE(found, std::string::npos) << key;
        at = found;
        ++keys;
      }
      EXPECT_EQ(std::get<JsonObject>(line->value).size(), keys);
    }
    EXPECT_EQ(paths, (std::set<std::string>{".", "d", "d/f", "hard", "to_file", "to_dir",
                                            "dangling", "odd"}));
    EXPECT_EQ(file_inodes["hard"], file_inodes["d/f"]);
    // One second for the whole run, taken before the tree was listed.
    ASSERT_EQ(run_starts.size(), 1u);
    EXPECT_GE(*run_starts.begin(), number_of(read_json(lines_in(result.out)[0]).value(), "ctime"));
  }
  // --stable leaves out the device and inode numbers a copy changes.
  RunResult stable = run_lines({"--tree", root + "/odd", "--physical", "--stable"});
  EXPECT_EQ(stable.out,
            "{\"path\":\"odd\",\"sha256\":null,\"group\":" + std::to_string(::getgid()) +
                ",\"links\":1,\"mode\":511,\"mtime\":1000000000,\"mtime_ns\":0,\"name\":\"odd\","
                "\"owner\":" +
                std::to_string(::getuid()) +
                ",\"size\":6,\"target\":\"caf\xc3\xa9\xef\x9f\xbf\",\"type\":\"symlink\"}\n");
}

// A physical line's mode has the special bits as lstat gives them; a line
// without --physical has the document's permission bits, so that it stays
// the line of the tree's document.
TEST(LinesTree, PhysicalModeHasTheSpecialBits) {
  TempDir dir;
  std::string root = dir / "t";
  make_directory(root);
  struct Case {
    const char* name;
    bool directory;
    mode_t bits;
  };
  const std::vector<Case> cases = {
      {"setuid", false, 04755}, {"setgid", false, 02711},    {"sticky", true, 01777},
      {"all", false, 07777},    {"setgid_dir", true, 02755}, {"none", false, 0644},
  };
  for (const Case& test : cases) {
    std::string path = root + "/" + test.name;
    if (test.directory) {
      make_directory(path);
    } else {
      write_file(path, "x");
    }
    ASSERT_EQ(::chmod(path.c_str(), test.bits), 0) << test.name;
  }
  stamp_tree(root);
  RunResult physical = run_lines({"--tree", root, "--physical", "--relative"});
  RunResult plain = run_lines({"--tree", root, "--relative"});
  RunResult document = run_command({"sh", "-c", "\"$0\" -c \"$1\" | \"$2\" --relative",
                                    FSJSON_BINARY, root, FSJSON_LINES_BINARY});
  ASSERT_EQ(physical.status, 0) << physical.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(first_mismatch(document.out, plain.out), "");
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> modes;  // physical, plain
  for (const std::string& text : lines_in(physical.out)) {
    std::optional<JsonValue> line = read_json(text);
    ASSERT_TRUE(line) << text;
    modes[std::get<std::string>(member(*line, "path").value)].first = number_of(*line, "mode");
  }
  for (const std::string& text : lines_in(plain.out)) {
    std::optional<JsonValue> line = read_json(text);
    ASSERT_TRUE(line) << text;
    modes[std::get<std::string>(member(*line, "path").value)].second = number_of(*line, "mode");
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    struct stat status {};
    ASSERT_EQ(::lstat((root + "/" + test.name).c_str(), &status), 0);
    ASSERT_EQ(status.st_mode & 07777, test.bits);
    EXPECT_EQ(modes[test.name].first, test.bits);
    EXPECT_EQ(modes[test.name].second, test.bits & 0777);
  }
}

// As an unprivileged user, a directory that cannot be listed and a link
// that loops: each a warning right after its node's line, the rest walked,
// status 1; without --keep-going the first of them ends the run.
TEST(LinesTree, KeepGoingWarnsAfterEachFaultsLine) {
  TempDir dir;
  std::string root = dir / "t";
  make_directory(root);
  make_directory(root + "/a");
  write_file(root + "/a/f", "a");
  make_directory(root + "/locked");
  write_file(root + "/locked/hidden", "h");
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);
  make_symlink("loop", root + "/loop");
  make_directory(root + "/z");
  write_file(root + "/z/f", "z");
  const std::map<std::string, std::string> faults = {
      {"locked", "fsjson-lines: \"" + root + "/locked\": Permission denied"},
      {"loop", "fsjson-lines: \"" + root + "/loop\": Too many levels of symbolic links"}};
  const std::vector<std::string> args = {"--tree", root, "--keep-going", "--stable", "--relative"};
  for (const char* cpus : {"0", ""}) {
    SCOPED_TRACE(std::string("CPUs '") + cpus + "'");
    RunOptions options;
    options.as_nobody = true;
    options.cpus = cpus;
    options.merge_streams = true;
    RunResult merged = run_lines(args, options);
    EXPECT_EQ(merged.status, 1);
    std::string lines;
    std::string warnings;
    std::set<std::string> paths;
    std::string previous;
    // Those before the first fault's own line.
    std::optional<std::string> before_fault;
    for (const std::string& line : lines_in(merged.out)) {
      if (line.starts_with("fsjson-lines: ")) {
        std::optional<JsonValue> node = read_json(previous);
        ASSERT_TRUE(node) << line;
        std::string path = std::get<std::string>(member(*node, "path").value);
        EXPECT_EQ(line, faults.count(path) != 0 ? faults.at(path) : "no fault at " + path);
        warnings += line + "\n";
        if (!before_fault) before_fault = lines.substr(0, lines.size() - previous.size() - 1);
        continue;
      }
      std::optional<JsonValue> node = read_json(line);
      ASSERT_TRUE(node) << line;
      paths.insert(std::get<std::string>(member(*node, "path").value));
      lines += line + "\n";
      previous = line;
      if (line.starts_with("{\"path\":\"locked\",")) {
        EXPECT_NE(line.find("\"mode\":0,"), std::string::npos) << line;
        EXPECT_NE(line.find("\"type\":\"directory\"}"), std::string::npos) << line;
      }
      if (line.starts_with("{\"path\":\"loop\",")) {
        EXPECT_NE(line.find("\"type\":\"unknown\"}"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(paths, (std::set<std::string>{".", "a", "a/f", "locked", "loop", "z", "z/f"}));
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2);
    options.merge_streams = false;
    RunResult apart = run_lines(args, options);
    EXPECT_EQ(apart.status, 1);
    EXPECT_EQ(apart.out, lines);
    EXPECT_EQ(apart.err, warnings);
    // Without --keep-going, the lines end at the first fault: those before
    // its node, then its message.
    std::vector<std::string> stopping = args;
    stopping.erase(stopping.begin() + 2);
    RunResult stopped = run_lines(stopping, options);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.out, before_fault.value_or("no fault"));
    EXPECT_EQ(stopped.err, lines_in(warnings).front() + "\n");
  }
}

std::string path_of(const std::string& text) {
  std::optional<JsonValue> line = read_json(text);
  if (!line) {
    ADD_FAILURE() << "not a line: " << text;
    return {};
  }
  return std::get<std::string>(member(*line, "path").value);
}

// The lines of `lines` whose path `keep` keeps, in their order.
std::string lines_kept(const std::string& lines,
                       const std::function<bool(const std::string&)>& keep) {
  std::string kept;
  for (const std::string& line : lines_in(lines)) {
    if (keep(path_of(line))) kept += line + "\n";
  }
  return kept;
}

// The options the scope of a tree goes with: each with --stable, so that the
// lines of a smaller tree are those of the whole one, and --relative.
const std::vector<std::vector<std::string>>& scope_option_sets() {
  static const std::vector<std::vector<std::string>> sets = {
      {}, {"--content"}, {"--physical"}, {"--keep-going"}, {"--no-digest"}};
  return sets;
}

// --exclude, as a name glob and as a path glob where * matches no /: the
// entries matched are left out with all below them, unexamined, the rest
// written as the whole tree's lines have them, numbered as a tree without
// them; the root never matches.
TEST(LinesTree, ExcludeLeavesOutWhatItMatches) {
  TempDir dir;
  std::string root = dir / "t";
  for (const char* directory : {"", "/build", "/build/obj", "/src", "/src/build", "/src/sub"}) {
    make_directory(root + directory);
  }
  for (const char* file : {"/build/obj/x.o", "/src/a.c", "/src/b.o", "/src/build/y", "/src/sub/c.o",
                           "/notes.txt", "/.hidden"}) {
    write_file(root + file, file);
  }
  stamp_tree(root);
  struct Case {
    const char* what;
    std::string root;
    std::vector<std::string> patterns;
    std::set<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"a name glob, at every depth",
       "t",
       {"--exclude", "*.o"},
       {"build/obj/x.o", "src/b.o", "src/sub/c.o"}},
      {"a path glob, * not across /", "t", {"--exclude=src/*.o"}, {"src/b.o"}},
      {"a path glob one level down", "t", {"--exclude", "src/*/*.o"}, {"src/sub/c.o"}},
      {"a directory by name, with its subtree",
       "t",
       {"--exclude", "build"},
       {"build", "build/obj", "build/obj/x.o", "src/build", "src/build/y"}},
      {"a directory by path", "t", {"--exclude", "src/build"}, {"src/build", "src/build/y"}},
      {"a directory's entries, not itself",
       "t",
       {"--exclude", "src/*"},
       {"src/a.c", "src/b.o", "src/build", "src/build/y", "src/sub", "src/sub/c.o"}},
      {"a leading dot matched as any character", "t", {"--exclude", "?hidden"}, {".hidden"}},
      {"a pattern matching nothing", "t", {"--exclude", "*.h", "--exclude", "a.c/x"}, {}},
      {"two patterns",
       "t",
       {"--exclude=*.c", "--exclude", "obj"},
       {"src/a.c", "build/obj", "build/obj/x.o"}},
      {"the root matched by its name", "t/build", {"--exclude", "build"}, {}},
  };
  for (const Case& test : cases) {
    for (const std::vector<std::string>& options : scope_option_sets()) {
      for (const char* cpus : {"0", ""}) {
        SCOPED_TRACE(std::string(test.what) + "," + words(options) + " on CPUs '" + cpus + "'");
        RunOptions on;
        on.cpus = cpus;
        std::vector<std::string> args = {"--tree", dir / test.root, "--relative", "--stable"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult whole = run_lines(args, on);
        args.insert(args.end(), test.patterns.begin(), test.patterns.end());
        RunResult scoped = run_lines(args, on);
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(scoped.status, 0) << scoped.err;
        EXPECT_EQ(scoped.err, "");
        std::set<std::string> paths;
        for (const std::string& line : lines_in(whole.out)) paths.insert(path_of(line));
        for (const std::string& path : test.gone) EXPECT_EQ(paths.count(path), 1u) << path;
        EXPECT_EQ(first_mismatch(lines_kept(whole.out,
                                            [&](const std::string& path) {
                                              return test.gone.count(path) == 0;
                                            }),
                                 scoped.out),
                  "");
      }
    }
  }
  // Numbered as a tree without them: each parent an inode written before.
  RunResult numbered = run_lines({"--tree", root, "--exclude", "build", "--exclude", "*.c"});
  ASSERT_EQ(numbered.status, 0) << numbered.err;
  std::map<std::int64_t, std::string> types;
  std::int64_t next = 0;
  for (const std::string& text : lines_in(numbered.out)) {
    std::optional<JsonValue> line = read_json(text);
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(number_of(*line, "inode"), next) << text;
    if (next > 0) {
      EXPECT_EQ(types[number_of(*line, "parent")], "directory") << text;
    }
    types[next++] = std::get<std::string>(member(*line, "type").value);
  }
  EXPECT_EQ(next, 7);
  // An entry left out is not examined: a directory that cannot be listed
  // is no fault once excluded.
  std::string locked = dir / "locked";
  make_directory(locked);
  make_directory(locked + "/proc");
  ASSERT_EQ(::chmod((locked + "/proc").c_str(), 0), 0);
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult refused = run_lines({"--tree", locked, "--relative", "--no-digest"}, nobody);
  EXPECT_EQ(refused.status, 1);
  RunResult excluded =
      run_lines({"--tree", locked, "--relative", "--no-digest", "--exclude", "proc"}, nobody);
  EXPECT_EQ(excluded.status, 0);
  EXPECT_EQ(excluded.err, "");
  ASSERT_EQ(lines_in(excluded.out).size(), 1u);
  EXPECT_EQ(path_of(lines_in(excluded.out)[0]), ".");
}

// --one-file-system: a tmpfs mounted in the tree, in a mount namespace of
// the test's own, is written but not entered, reached by its name or by a
// link followed to it; a root that is a mount point is entered. The other
// lines are those of the whole tree.
TEST(LinesTree, OneFileSystemEntersNoOtherDevice) {
  TempDir dir;
  std::string root = dir / "t";
  make_directory(root);
  make_directory(root + "/mnt");
  make_directory(root + "/d");
  write_file(root + "/d/f", "here");
  make_symlink("mnt", root + "/link");
  make_directory(dir / "probe");
  RunResult probe =
      run_command({"unshare", "-m", "sh", "-c", "mount -t tmpfs none \"$0\"", dir / "probe"});
  if (probe.status != 0) GTEST_SKIP() << "no tmpfs mounted here: " << probe.err;
  // In the namespace: the mount, the files in it, and each run into
  // out.N beside the tree, its status after its lines.
  std::string script =
      "mount -t tmpfs none \"$1/mnt\" && mkdir \"$1/mnt/sub\" && echo in >\"$1/mnt/sub/f\" ||"
      " exit 1\n"
      "lines=$0; out=$2; n=0; shift 2\n"
      "while [ $# -gt 1 ]; do\n"
      "  \"$lines\" --tree \"$1\" --relative --stable $2 >\"$out/out.$n\" 2>&1\n"
      "  echo \"status $?\" >>\"$out/out.$n\"; n=$((n + 1)); shift 2\n"
      "done\n";
  std::vector<std::string> argv = {
      "unshare", "-m", "sh", "-c", script, FSJSON_LINES_BINARY, root, dir.path.native()};
  struct Run {
    std::string root;
    std::string options;
  };
  std::vector<Run> runs;
  for (const std::vector<std::string>& options : scope_option_sets()) {
    runs.push_back({root, words(options)});
    runs.push_back({root, words(options) + " --one-file-system"});
  }
  runs.push_back({root + "/mnt", " --one-file-system"});
  runs.push_back({root + "/mnt", ""});
  for (const Run& run : runs) {
    argv.push_back(run.root);
    argv.push_back(run.options);
  }
  RunResult result = run_command(argv);
  ASSERT_EQ(result.status, 0) << result.err;
  auto output = [&](std::size_t n) {
    std::string text = read_file(dir / ("out." + std::to_string(n)));
    EXPECT_TRUE(text.ends_with("status 0\n")) << runs[n].options << ": " << text;
    return text.substr(0, text.rfind("status "));
  };
  for (std::size_t n = 0; n + 2 < runs.size(); n += 2) {
    SCOPED_TRACE(runs[n + 1].options);
    std::string whole = output(n);
    bool physical = runs[n].options.find("--physical") != std::string::npos;
    std::set<std::string> paths;
    for (const std::string& line : lines_in(whole)) paths.insert(path_of(line));
    std::set<std::string> expected = {".", "d", "d/f", "link", "mnt", "mnt/sub", "mnt/sub/f"};
    if (!physical) expected.insert({"link/sub", "link/sub/f"});
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(first_mismatch(lines_kept(whole,
                                        [](const std::string& path) {
                                          return !path.starts_with("mnt/") &&
                                                 !path.starts_with("link/");
                                        }),
                             output(n + 1)),
              "");
  }
  EXPECT_EQ(output(runs.size() - 2), output(runs.size() - 1));
  EXPECT_EQ(lines_in(output(runs.size() - 2)).size(), 3u);
}

}  // namespace
