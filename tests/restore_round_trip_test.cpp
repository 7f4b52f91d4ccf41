// fsjson-restore end to end: a tree scanned by fsjson, restored, and scanned
// again gives the same document (children compared as sets, numbers after
// renumbering, ctime and the root's name left out); owners; nodes that
// cannot be restored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/node_text.h"
#include "support/normal_document.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

void make_fifo(const std::string& path, mode_t mode) {
  // mkfifo applies the umask to its mode, so chmod sets it again in full. A failed ASSERT_EQ
  // leaves only this helper; the calling test runs on.
  ASSERT_EQ(::mkfifo(path.c_str(), mode), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Every byte but "/" and NUL as a name of its own ("." as "..." since "."
// itself is no name), and names that could pass for the placeholders
// entries are built under, one of them a directory with children.
void make_names(const std::string& dir) {
  make_directory(dir);
  // Bytes from 0x80 up are not valid UTF-8 by themselves, so these 254 names also check that names
  // survive as plain bytes. Each file holds its own name, so two swapped entries would differ in
  // content.
  for (int byte = 1; byte < 256; ++byte) {
    if (byte == '/') continue;
    std::string name = byte == '.' ? "..." : std::string(1, static_cast<char>(byte));
    std::string path = dir;
    path += '/';
    path += name;
    write_file(path, name);
    set_times(path);
  }
  const std::vector<std::string> more = {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", ".hidden", "two words",
                                         std::string(255, 'x')};
  for (const std::string& name : more) {
    std::string path = dir;
    path += '/';
    path += name;
    write_file(path, "");
    set_times(path);
  }
  make_directory(dir + "/.fsjson-restore-entry");
  write_file(dir + "/.fsjson-restore-entry/inside", "i");
  set_times(dir + "/.fsjson-restore-entry/inside");
  set_times(dir + "/.fsjson-restore-entry");
  write_file(dir + "/.fsjson-restore-entry-1", "p");
  set_times(dir + "/.fsjson-restore-entry-1");
  // Creating an entry moves the directory's modification time, so a directory is stamped after its
  // entries, here and for the nested one above.
  set_times(dir);
}

// The fixture of the round trip. Access times lie after every modification
// time, in the future, so scanning it twice moves none of them.
void make_fixture(const std::string& root) {
  make_directory(root);
  make_names(root + "/names");
  write_file(root + "/empty", "");
  make_directory(root + "/empty-dir");
  write_file(root + "/big", random_bytes(300000));
  write_file(root + "/secret", "s", 0000);
  make_fifo(root + "/fifo", 0640);
  write_file(root + "/old", "1906");
  write_file(root + "/future", "2100");
  make_directory(root + "/read-only", 0755);
  write_file(root + "/read-only/a", "a", 0444);
  make_directory(root + "/read-only/sub", 0755);
  write_file(root + "/read-only/sub/b", "b", 0400);
  for (const char* path :
       {"empty", "empty-dir", "big", "secret", "fifo", "read-only/a", "read-only/sub/b"}) {
    set_times(root + "/" + path);
  }
  // -2000000000 is a date before 1970, and 4102444800 does not fit a signed 32-bit count of
  // seconds. The second gets an access time of its own so that this still lies after the
  // modification time.
  set_times(root + "/old", -2000000000);
  set_times(root + "/future", 4102444800, 4200000000);
  // Both directories start as 0755 and are closed only now: without root, 0500 and 0555 would
  // refuse the entries made above.
  ASSERT_EQ(::chmod((root + "/read-only/sub").c_str(), 0500), 0);
  set_times(root + "/read-only/sub", kMtime);
  ASSERT_EQ(::chmod((root + "/read-only").c_str(), 0555), 0);
  set_times(root + "/read-only", -1);
  // The root is stamped last, since making anything directly in it would move its time again.
  set_times(root, 1700000000);
}

std::string scan(const std::string& path, const RunOptions& options = {}) {
  RunResult result = run_tool({"-c", path}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST(RestoreRoundTrip, FixtureThroughBothLayouts) {
  TempDir dir;
  make_fixture(dir / "tree");
  std::string expected = normal_document(scan(dir / "tree"));
  // Guards the comparisons below: texts that both say "not a document" could otherwise be equal
  // and pass.
  ASSERT_FALSE(expected.starts_with("not a document")) << expected.substr(0, 200);

  // As the usage goes: the compact layout through a pipe.
  RunResult piped =
      run_command({"sh", "-c", "\"$1\" -c \"$2\" | \"$3\" - \"$4\"", "sh", FSJSON_BINARY,
                   dir / "tree", FSJSON_RESTORE_BINARY, dir / "from-compact"});
  // The words after the script fill $0 to $4: the second "sh" is $0, and the quoted $1 to $4 keep
  // paths with spaces whole. A pipeline returns the status of its last command, so the status
  // checked next is the restore's.
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(first_difference(expected, normal_document(scan(dir / "from-compact"))), "");

  RunOptions to_file;
  to_file.stdout_path = dir / "indented.json";
  write_file(to_file.stdout_path, "");
  ASSERT_EQ(run_tool({dir / "tree"}, to_file).status, 0);
  RunResult indented = run_restore({dir / "indented.json", dir / "from-indented"});
  EXPECT_EQ(indented.err, "");
  EXPECT_EQ(indented.status, 0);
  EXPECT_EQ(first_difference(expected, normal_document(scan(dir / "from-indented"))), "");
}

// A file larger than the restore's buffer is made under a placeholder and
// written by its writer thread while the rest is decoded; a small one beside
// it, named as that placeholder, is made under its name at the end.
TEST(RestoreRoundTrip, FileLargerThanOneBuffer) {
  TempDir dir;
  make_directory(dir / "tree");
  // 2621447 bytes: 2.5 MiB and 7 more, so the last block is a partial one for every power-of-two
  // block size above 1.
  std::string big = random_bytes((std::size_t{5} << 19) + 7);
  write_file(dir / "tree/big", big);
  write_file(dir / "tree/.fsjson-restore-entry", "small");
  for (const char* name : {"big", ".fsjson-restore-entry"}) {
    set_times(dir / ("tree/" + std::string(name)), 1234567890);
  }
  for (const char* layout : {"-c", ""}) {
    SCOPED_TRACE(layout);
    RunOptions to_file;
    to_file.stdout_path = dir / "doc.json";
    write_file(to_file.stdout_path, "");
    std::vector<std::string> args;
    if (*layout != '\0') args.emplace_back(layout);
    args.push_back(dir / "tree");
    ASSERT_EQ(run_tool(args, to_file).status, 0);
    std::string copy = dir / ("copy" + std::string(layout));
    RunResult result = run_restore({dir / "doc.json", copy});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // EXPECT_TRUE with == keeps a failure from printing megabytes of random bytes.
    EXPECT_TRUE(read_file(copy + "/big") == big);
    EXPECT_EQ(read_file(copy + "/.fsjson-restore-entry"), "small");
    struct stat status {};
    ASSERT_EQ(::stat((copy + "/big").c_str(), &status), 0);
    // A write after the time was set would move it to the present, so this also shows that the
    // writing was over by then.
    EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(copy)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    // Exactly two entries: a placeholder neither renamed nor removed would be a third. They are
    // sorted first because directory order is unspecified.
    EXPECT_EQ(names, (std::vector<std::string>{".fsjson-restore-entry", "big"}));
  }
}

// Long runs of zeros are left as holes, whichever way the content is
// written (by the writer thread, at once, or on one CPU with no thread), and
// whatever the layout: every byte as in the original, and a run of whole
// blocks takes next to no room on disk.
TEST(RestoreRoundTrip, RunsOfZerosBecomeHoles) {
  const std::string hole(std::size_t{3} << 20, '\0');
  const std::string data = random_bytes(5000);
  struct File {
    const char* name;
    std::string bytes;
    bool sparse;  // holds a long run of zeros, which takes little room
  };
  const std::vector<File> files = {
      {"zeros", hole, true},
      {"data-hole-data", data + hole + data, true},
      {"trailing-zeros", data + hole, true},
      {"trailing-zeros-past-a-block", data.substr(0, 4096) + hole + std::string(100, '\0'), true},
      {"one-buffer-of-zeros", std::string(std::size_t{1} << 20, '\0'), true},
      {"zeros-shorter-than-a-block", data + std::string(4000, '\0') + data, false},
      {"a-few-zeros", std::string(3000, '\0'), false},
  };
  TempDir dir;
  make_directory(dir / "tree");
  for (const File& file : files) write_file(dir / ("tree/" + std::string(file.name)), file.bytes);
  for (const char* layout : {"-c", ""}) {
    RunOptions to_file;
    to_file.stdout_path = dir / "doc.json";
    write_file(to_file.stdout_path, "");
    std::vector<std::string> args;
    if (*layout != '\0') args.emplace_back(layout);
    args.push_back(dir / "tree");
    ASSERT_EQ(run_tool(args, to_file).status, 0);
    for (const char* cpus : {"", "0"}) {
      SCOPED_TRACE(std::string("layout ") + layout + ", cpus " + cpus);
      std::string copy = dir / "copy";
      RunOptions options;
      options.cpus = cpus;
      RunResult result = run_restore({dir / "doc.json", copy}, options);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      for (const File& file : files) {
        SCOPED_TRACE(file.name);
        std::string path = copy + "/" + file.name;
        EXPECT_TRUE(read_file(path) == file.bytes);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(static_cast<std::size_t>(status.st_size), file.bytes.size());
        if (file.sparse) {
          EXPECT_LE(status.st_blocks * 512, 64 << 10);
        }
      }
      std::filesystem::remove_all(copy);
    }
  }
}

TEST(RestoreRoundTrip, RootThatIsAFileOrAFifo) {
  TempDir dir;
  // The s suffix keeps both bytes; as a plain literal the content would end before its leading NUL
  // and be empty.
  write_file(dir / "file", "\0\xff"s, 0640);
  set_times(dir / "file", -5);
  make_fifo(dir / "fifo", 0600);
  set_times(dir / "fifo");
  for (const char* name : {"file", "fifo"}) {
    SCOPED_TRACE(name);
    write_file(dir / "doc.json", scan(dir / name));
    RunResult result = run_restore({dir / "doc.json", dir / "copy"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // The two roots have different names, such as file and copy, and can be equal only because the
    // normal form drops the root's name.
    EXPECT_EQ(
        first_difference(normal_document(scan(dir / name)), normal_document(scan(dir / "copy"))),
        "");
    ASSERT_EQ(::unlink((dir / "copy").c_str()), 0);
  }
}

// An unprivileged user fills a read-only directory all the same: its mode is
// set after its children are made.
TEST(RestoreRoundTrip, ReadOnlyDirectoriesAsAnUnprivilegedUser) {
  TempDir dir;
  make_fixture(dir / "tree");
  write_file(dir / "doc.json", scan(dir / "tree"));
  make_directory(dir / "mine");
  // 65534 is the user the restore runs as, which the ownership check below confirms. Owning this
  // directory is what lets it create the copy there.
  ASSERT_EQ(::chown((dir / "mine").c_str(), 65534, 65534), 0);
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult result = run_restore({dir / "doc.json", dir / "mine/copy"}, nobody);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "mine/copy/names").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534U);
  // The tree belongs to the user running the test and the copy to 65534, so owners have to be left
  // out of the comparison. The scans do not run as nobody, who could not read the secret file with
  // its mode 0000.
  NormalForm without_owners{true};
  EXPECT_EQ(first_difference(normal_document(scan(dir / "tree"), without_owners),
                             normal_document(scan(dir / "mine/copy"), without_owners)),
            "");
}

// fsjson writes members in sorted order, name and type after children and
// content; any other order builds the same tree.
TEST(RestoreRoundTrip, MembersInAnyOrder) {
  TempDir dir;
  write_file(dir / "doc.json",
             "{\"type\": \"directory\", \"name\": \"r\", \"mode\": 365, \"mtime\": -7,"
             " \"children\": [{\"name\": \"f\", \"type\": \"regular\", \"mtime\": 5,"
             " \"mode\": 288, \"content\": [111, 107], \"atime\": 4000000000,"
             " \"children\": [], \"ctime\": 0, \"group\": 0, \"inode\": 1, \"owner\": 0,"
             " \"parent\": 0, \"size\": 2}], \"atime\": 4000000000, \"content\": null,"
             " \"ctime\": 0, \"group\": 0, \"inode\": 0, \"owner\": 0, \"parent\": 0,"
             " \"size\": 0}");
  // The root's mode and mtime come before its children in the text, so they have to be held back:
  // making f would move the time, and mode 0555 refuses new entries without root.
  RunResult result = run_restore({dir / "doc.json", dir / "out"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "out/f"), "ok");
  struct stat status {};
  ASSERT_EQ(::stat((dir / "out").c_str(), &status), 0);
  // 365 in the document is 0555, and 288 for the file below is 0440 (4 * 64 + 4 * 8).
  EXPECT_EQ(status.st_mode & 07777, 0555U);
  EXPECT_EQ(status.st_mtim.tv_sec, -7);
  ASSERT_EQ(::stat((dir / "out/f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0440U);
  EXPECT_EQ(status.st_mtim.tv_sec, 5);
}

// fsjson-restore under `limits` (shell ulimit settings).
RunResult run_restore_limited(const std::string& limits, const std::vector<std::string>& args) {
  // The second "sh" is only $0, so "$@" starts with the binary. Because of &&, a limit that cannot
  // be set makes the run fail instead of going on without it. exec puts the tool in place of the
  // shell, so the exit status is the tool's own.
  std::vector<std::string> argv{"sh", "-c", limits + " && exec \"$@\"", "sh",
                                FSJSON_RESTORE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// Counting from 1 gives 4095 directories, and the leaf makes 4096 levels, exactly the depth
// allowed. `after` goes behind the root node, for a fault that comes once the whole tree is read.
std::string nested_4096_deep(const std::string& after) {
  std::string around = directory_text("d", "@");
  std::string deep;
  for (int level = 1; level < 4096; ++level) deep += around.substr(0, around.find('@'));
  deep += file_text("leaf", "[33]");
  for (int level = 1; level < 4096; ++level) deep += around.substr(around.find('@') + 1);
  return deep + after;
}

// As deep as a document may go, with far fewer descriptors than levels and
// a small stack: the build keeps a window of open directories and parses
// without recursion.
TEST(RestoreRoundTrip, NodesNested4096Deep) {
  TempDir dir;
  write_file(dir / "doc.json", nested_4096_deep(""));
  // The stack limit is in KiB: 64 KiB over 4096 levels is 16 bytes a level, too little for a call
  // frame each.
  RunResult result =
      run_restore_limited("ulimit -n 1024 && ulimit -s 64", {dir / "doc.json", dir / "deep"});
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  int fd = ::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  // The destination is the first directory and each step enters one more, so after level 4095 fd
  // is the one that holds the leaf. openat is needed because a single path this deep is over the
  // 4096 bytes Linux allows. Each parent is closed once its child is open, and a failed step ends
  // the loop with fd at -1 for the check below.
  for (int level = 2; level < 4096 && fd >= 0; ++level) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  char byte = 0;
  int leaf = ::openat(fd, "leaf", O_RDONLY);
  EXPECT_EQ(::read(leaf, &byte, 1), 1);
  EXPECT_EQ(byte, '!');
  ::close(leaf);
  ::close(fd);
}

// The same tree refused at its very end, when all of it is built, under the
// fewest descriptors a run is meant to work with: all of it is removed again.
TEST(RestoreRoundTrip, NodesNested4096DeepRemovedAfterAnError) {
  TempDir dir;
  std::string document = nested_4096_deep(" x");
  write_file(dir / "doc.json", document);
  make_directory(dir / "parent");
  RunResult result =
      run_restore_limited("ulimit -n 64 && ulimit -s 64", {dir / "doc.json", dir / "parent/deep"});
  // Of the two bytes added, the space is allowed and the x, as the last byte, is at size - 1.
  EXPECT_EQ(result.err, "fsjson-restore: byte offset " + std::to_string(document.size() - 1) +
                            ": expected the end of the input after the root node\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "parent"));
}

struct Owned {
  std::string path;
  uid_t owner;
  gid_t group;
};

void expect_owners(const std::vector<Owned>& expected) {
  for (const Owned& entry : expected) {
    struct stat status {};
    // lstat reports on the entry itself and follows no link. ASSERT_EQ stops at a missing entry,
    // whose zeroed status would otherwise read as owned by root.
    ASSERT_EQ(::lstat(entry.path.c_str(), &status), 0) << entry.path;
    EXPECT_EQ(status.st_uid, entry.owner) << entry.path;
    EXPECT_EQ(status.st_gid, entry.group) << entry.path;
  }
}

TEST(RestoreOwners, SetOnlyWhenAskedAndOnlyByRoot) {
  TempDir dir;
  NodeText file;
  file.name = "\"f\"";
  file.content = "[1]";
  file.owner = "1234";
  file.group = "5678";
  file.mode = "384";
  NodeText fifo;
  fifo.name = "\"p\"";
  fifo.content = "null";
  fifo.type = "\"fifo\"";
  // The highest owner that can be set: 4294967295 is -1 as a uid_t, which chown takes as "leave
  // unchanged".
  fifo.owner = "4294967294";
  fifo.group = "1";
  NodeText root;
  root.children = "[" + node_text(file) + "," + node_text(fifo) + "]";
  root.content = "null";
  root.type = "\"directory\"";
  root.owner = "42";
  root.group = "43";
  root.mode = "448";
  write_file(dir / "doc.json", node_text(root));

  RunResult owned = run_restore({"--owners", dir / "doc.json", dir / "owned"});
  EXPECT_EQ(owned.err, "");
  EXPECT_EQ(owned.status, 0);
  expect_owners(
      {{dir / "owned", 42, 43}, {dir / "owned/f", 1234, 5678}, {dir / "owned/p", 4294967294U, 1}});
  struct stat status {};
  ASSERT_EQ(::stat((dir / "owned/f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);

  // The same document without the option: its numbers are ignored, and entries belong to whoever
  // runs the tool.
  RunResult plain = run_restore({dir / "doc.json", dir / "plain"});
  EXPECT_EQ(plain.status, 0);
  expect_owners({{dir / "plain", ::geteuid(), ::getegid()},
                 {dir / "plain/f", ::geteuid(), ::getegid()},
                 {dir / "plain/p", ::geteuid(), ::getegid()}});

  // Open to all users, so the refusal cannot come from a directory that nobody may not write to.
  make_directory(dir / "mine", 0777);
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult refused = run_restore({"--owners", dir / "doc.json", dir / "mine/copy"}, nobody);
  EXPECT_EQ(refused.err, "fsjson-restore: --owners needs root\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "mine/copy"));
}

TEST(RestoreSkipped, NodesThatCannotBeRestoredAreListed) {
  TempDir dir;
  NodeText unread;
  unread.name = "\"unread\"";
  unread.content = "null";
  unread.inode = "1";
  std::vector<std::string> children = {node_text(unread)};
  int inode = 2;
  // Numbers follow the order of this list, 2 for socket up to 7 for symlink, and the messages
  // below quote them. node.name already has its quotes, so it serves as the type text too.
  for (const char* type : {"socket", "character", "block", "not_found", "unknown", "symlink"}) {
    NodeText node;
    node.name = "\"" + std::string(type) + "\"";
    node.content = "null";
    node.type = node.name;
    node.inode = std::to_string(inode++);
    children.push_back(node_text(node));
  }
  NodeText odd;
  // An escape character and a line feed, written as JSON escapes. The messages must show them
  // escaped again, or the name could recolour a terminal and the type could split its line in two.
  odd.name = "\"\\u001b[31m\"";
  odd.content = "null";
  odd.type = "\"\\n\"";
  odd.inode = "8";
  children.push_back(node_text(odd));
  // Comes last, so finding it restored shows that the skips before it did not end the run.
  children.push_back(file_text("kept", "[104,105]"));
  std::string joined;
  for (const std::string& child : children) joined += (joined.empty() ? "" : ",") + child;
  write_file(dir / "doc.json", directory_text("root", joined));

  RunResult result = run_restore({dir / "doc.json", dir / "out"});
  EXPECT_EQ(result.err,
            "fsjson-restore: node 1 \"unread\" skipped: regular file without content\n"
            "fsjson-restore: node 2 \"socket\" skipped: type \"socket\" cannot be restored\n"
            "fsjson-restore: node 3 \"character\" skipped: type \"character\" cannot be restored\n"
            "fsjson-restore: node 4 \"block\" skipped: type \"block\" cannot be restored\n"
            "fsjson-restore: node 5 \"not_found\" skipped: type \"not_found\" cannot be restored\n"
            "fsjson-restore: node 6 \"unknown\" skipped: type \"unknown\" cannot be restored\n"
            "fsjson-restore: node 7 \"symlink\" skipped: type \"symlink\" cannot be restored\n"
            "fsjson-restore: node 8 \"\\u001b[31m\" skipped: type \"\\n\" cannot be restored\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(read_file(dir / "out/kept"), "hi");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

// The modification time this file system keeps of one set to `seconds`.
std::int64_t kept_mtime(const std::string& path, std::int64_t seconds) {
  write_file(path, "");
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  struct stat status {};
  // If setting the time fails, || leaves out the stat and the zeroed status makes the function
  // return 0, with the test already marked failed. ADD_FAILURE is used because ASSERT macros need
  // a void function.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot probe the times of " << path;
  }
  return status.st_mtim.tv_sec;
}

// What was set is read back: an owner fchown cannot set (4294967295 means
// "leave it"), and times the file system cannot hold (ext4 clamps them
// without an error), are listed in the form of skipped nodes, with status 2.
TEST(RestoreSkipped, TimesAndOwnersNotKeptAreListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting owners needs root";
  TempDir dir;
  NodeText owned;
  owned.name = "\"owned\"";
  owned.owner = "4294967295";
  owned.group = "7";
  owned.inode = "1";
  NodeText far;
  far.name = "\"far\"";
  far.mtime = "99999999999999";
  far.inode = "2";
  write_file(dir / "doc.json", directory_text("root", node_text(owned) + "," + node_text(far)));
  // What is held depends on the file system the test runs on, so the expected line is built from a
  // probe in the same temporary directory, outside the restored tree. If the time is kept in full,
  // no line is expected for node 2.
  std::int64_t held = kept_mtime(dir / "probe", 99999999999999);

  RunResult result = run_restore({"--owners", dir / "doc.json", dir / "out"});
  // The owner stays 0 because the tool runs as root. The group of the same node is still set, as
  // the last check reads back.
  std::string expected =
      "fsjson-restore: node 1 \"owned\" not restored as in the document: owner 4294967295 left "
      "as 0\n";
  if (held != 99999999999999) {
    expected +=
        "fsjson-restore: node 2 \"far\" not restored as in the document: mtime "
        "99999999999999 held as " +
        std::to_string(held) + "\n";
  }
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.status, 2);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "out/owned").c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 7U);
}

}  // namespace
