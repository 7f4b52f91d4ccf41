// The node document of fixture trees, run end to end and compared byte for
// byte. Times are set so that reading the fixture cannot move them; what a
// test cannot set (ctime, directory sizes, ids) is filled in from stat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Entry names in the order the system lists them, which is the order the
// tool numbers and writes them in.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

void expect_document(const std::vector<std::string>& args, const std::string& golden,
                     const std::string& root, const RunOptions& options = {},
                     const std::string& err = "") {
  RunResult result = run_tool(args, options);
  EXPECT_EQ(result.out, expand(golden, root));
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.status, 0);
}

TEST(TreeOutput, NestedTreeIndented) {
  TempDir dir;
  make_directory(dir / "tree");
  make_directory(dir / "tree/sub", 0750);
  write_file(dir / "tree/sub/file", "\0\xff\n"s, 0600);
  for (const char* path : {"tree/sub/file", "tree/sub", "tree"}) set_times(dir / path);
  expect_document({dir / "tree"},
                  "2{\n"
                  "  \"atime\": 4000000000,\n"
                  "  \"children\": [\n"
                  "    {\n"
                  "      \"atime\": 4000000000,\n"
                  "      \"children\": [\n"
                  "        {\n"
                  "          \"atime\": 4000000000,\n"
                  "          \"children\": [],\n"
                  "          \"content\": [\n"
                  "            0,\n"
                  "            255,\n"
                  "            10\n"
                  "          ],\n"
                  "          \"ctime\": {ctime:tree/sub/file},\n"
                  "          \"group\": {gid},\n"
                  "          \"inode\": 2,\n"
                  "          \"mode\": 384,\n"
                  "          \"mtime\": 1000000000,\n"
                  "          \"name\": \"file\",\n"
                  "          \"owner\": {uid},\n"
                  "          \"parent\": 1,\n"
                  "          \"size\": 3,\n"
                  "          \"type\": \"regular\"\n"
                  "        }\n"
                  "      ],\n"
                  "      \"content\": null,\n"
                  "      \"ctime\": {ctime:tree/sub},\n"
                  "      \"group\": {gid},\n"
                  "      \"inode\": 1,\n"
                  "      \"mode\": 488,\n"
                  "      \"mtime\": 1000000000,\n"
                  "      \"name\": \"sub\",\n"
                  "      \"owner\": {uid},\n"
                  "      \"parent\": 0,\n"
                  "      \"size\": {size:tree/sub},\n"
                  "      \"type\": \"directory\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"content\": null,\n"
                  "  \"ctime\": {ctime:tree},\n"
                  "  \"group\": {gid},\n"
                  "  \"inode\": 0,\n"
                  "  \"mode\": 493,\n"
                  "  \"mtime\": 1000000000,\n"
                  "  \"name\": \"tree\",\n"
                  "  \"owner\": {uid},\n"
                  "  \"parent\": 0,\n"
                  "  \"size\": {size:tree},\n"
                  "  \"type\": \"directory\"\n"
                  "}\n",
                  dir.path);
}

TEST(TreeOutput, RootNameAsGiven) {
  TempDir dir;
  make_directory(dir / "d");
  set_times(dir / "d");
  const std::string tail =
      ",\"owner\": {uid},\"parent\": 0,\"size\": {size:d},\"type\": \"directory\"}\n";
  const std::string head =
      "3Compact mode\n{\"atime\": 4000000000,\"children\": [],\"content\": null,"
      "\"ctime\": {ctime:d},\"group\": {gid},\"inode\": 0,\"mode\": 493,\"mtime\": 1000000000,";
  expect_document({"-c", dir / "d"}, head + "\"name\": \"d\"" + tail, dir.path);
  expect_document({"-c", dir / "d/"}, head + "\"name\": \"\"" + tail, dir.path);
  RunOptions inside;
  inside.working_directory = dir / "d";
  expect_document({"-c", "."}, head + "\"name\": \".\"" + tail, dir.path, inside);
}

struct SingleNodeCase {
  const char* what;
  std::function<void(const std::string&)> make;
  std::string golden;  // the compact document after "3Compact mode\n"; the node is named "n"
};

TEST(TreeOutput, SingleNodeRoots) {
  const std::string meta =
      ",\"group\": {gid},\"inode\": 0,\"mode\": 416,\"mtime\": 1000000000,"
      "\"name\": \"n\",\"owner\": {uid},\"parent\": 0,";
  const std::vector<SingleNodeCase> cases = {
      {"empty file", [](const std::string& p) { write_file(p, "", 0640); },
       "{\"atime\": 4000000000,\"children\": [],\"content\": [],\"ctime\": {ctime:n}" + meta +
           "\"size\": 0,\"type\": \"regular\"}"},
      {"empty directory", [](const std::string& p) { make_directory(p, 0640); },
       "{\"atime\": 4000000000,\"children\": [],\"content\": null,\"ctime\": {ctime:n}" + meta +
           "\"size\": {size:n},\"type\": \"directory\"}"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0640), 0); },
       "{\"atime\": 4000000000,\"children\": [],\"content\": null,\"ctime\": {ctime:n}" + meta +
           "\"size\": 0,\"type\": \"fifo\"}"},
      {"socket",
       [](const std::string& p) {
         make_socket(p);
         ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
       },
       "{\"atime\": 4000000000,\"children\": [],\"content\": null,\"ctime\": {ctime:n}" + meta +
           "\"size\": 0,\"type\": \"socket\"}"},
      {"character device (a copy of /dev/zero: never opened, so never endless)",
       [](const std::string& p) {
         ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0640, makedev(1, 5)), 0);
       },
       "{\"atime\": 4000000000,\"children\": [],\"content\": null,\"ctime\": {ctime:n}" + meta +
           "\"size\": 0,\"type\": \"character\"}"},
      {"block device",
       [](const std::string& p) {
         ASSERT_EQ(::mknod(p.c_str(), S_IFBLK | 0640, makedev(7, 250)), 0);
       },
       "{\"atime\": 4000000000,\"children\": [],\"content\": null,\"ctime\": {ctime:n}" + meta +
           "\"size\": 0,\"type\": \"block\"}"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    test.make(dir / "n");
    set_times(dir / "n");
    expect_document({"-c", dir / "n"}, "3Compact mode\n" + test.golden + "\n", dir.path);
  }
}

TEST(TreeOutput, NamesWithAnyBytes) {
  TempDir dir;
  make_directory(dir / "d");
  const std::string name = "\x01\x1b\x7f\"\\\n\t \xff\xc3\xa9";
  write_file(dir / "d" + "/" + name, "x");
  set_times(dir / "d" + "/" + name);
  set_times(dir / "d");
  std::string out = run_tool({"-c", dir / "d"}).out;
  EXPECT_NE(out.find(",\"name\": \"\\u0001\\u001b\x7f\\\"\\\\\\n\\t \xff\xc3\xa9\","),
            std::string::npos)
      << out;
}

// Leaves of one directory, numbered in listing order: each golden has '#'
// where its number goes.
TEST(TreeOutput, LinksAndDanglingLinksInADirectory) {
  TempDir dir;
  make_directory(dir / "d");
  write_file(dir / "target", "hi", 0444);
  set_times(dir / "target");
  ASSERT_EQ(::link((dir / "target").c_str(), (dir / "d/hard").c_str()), 0);
  make_symlink("../target", dir / "d/soft");
  make_symlink("nowhere", dir / "d/dangling");
  set_times(dir / "d");
  const std::string file_tail =
      "\"ctime\": {ctime:target},\"group\": {gid},\"inode\": #,\"mode\": 292,"
      "\"mtime\": 1000000000,\"name\": \"NAME\",\"owner\": {uid},\"parent\": 0,\"size\": 2,"
      "\"type\": \"regular\"}";
  std::map<std::string, std::string> leaves = {
      {"hard", "{\"atime\": 4000000000,\"children\": [],\"content\": [104,105]," + file_tail},
      {"soft", "{\"atime\": 4000000000,\"children\": [],\"content\": [104,105]," + file_tail},
      {"dangling",
       "{\"atime\": 0,\"children\": [],\"content\": null,\"ctime\": 0,\"group\": 0,\"inode\": #,"
       "\"mode\": 0,\"mtime\": 0,\"name\": \"NAME\",\"owner\": 0,\"parent\": 0,\"size\": 0,"
       "\"type\": \"not_found\"}"},
  };
  std::string children;
  int inode = 1;
  for (const std::string& name : listing(dir / "d")) {
    std::string leaf = leaves.at(name);
    leaf.replace(leaf.find('#'), 1, std::to_string(inode++));
    leaf.replace(leaf.find("NAME"), 4, name);
    children += (children.empty() ? "" : ",") + leaf;
  }
  expect_document({"-c", dir / "d"},
                  "3Compact mode\n{\"atime\": 4000000000,\"children\": [" + children +
                      "],\"content\": null,\"ctime\": {ctime:d},\"group\": {gid},\"inode\": 0,"
                      "\"mode\": 493,\"mtime\": 1000000000,\"name\": \"d\",\"owner\": {uid},"
                      "\"parent\": 0,\"size\": {size:d},\"type\": \"directory\"}\n",
                  dir.path);
}

TEST(TreeOutput, DanglingLinkKeepsItsParent) {
  TempDir dir;
  make_directory(dir / "d");
  make_directory(dir / "d/s");
  make_symlink("gone", dir / "d/s/l");
  std::string out = run_tool({"-c", dir / "d"}).out;
  EXPECT_NE(out.find("{\"atime\": 0,\"children\": [],\"content\": null,\"ctime\": 0,"
                     "\"group\": 0,\"inode\": 2,\"mode\": 0,\"mtime\": 0,\"name\": \"l\","
                     "\"owner\": 0,\"parent\": 1,\"size\": 0,\"type\": \"not_found\"}"),
            std::string::npos)
      << out;
}

TEST(TreeOutput, LinkToADirectoryIsDescended) {
  TempDir dir;
  make_directory(dir / "elsewhere");
  write_file(dir / "elsewhere/f", "");
  make_directory(dir / "d");
  make_symlink("../elsewhere", dir / "d/l");
  RunResult result = run_tool({"-c", dir / "d"});
  EXPECT_NE(result.out.find("\"name\": \"f\",\"owner\": " + std::to_string(::geteuid()) +
                            ",\"parent\": 1,\"size\": 0,\"type\": \"regular\"}"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"inode\": 1,\"mode\": 493"), std::string::npos);
  EXPECT_EQ(result.status, 0);
}

// Sizes, times and ids beyond 32 bits keep their true values. The file is
// sparse and unreadable to the unprivileged user that runs the tool, which
// also shows an unreadable file getting "content": null.
TEST(TreeOutput, LargeValuesAreNotWrapped) {
  TempDir dir;
  std::string file = dir / "big";
  write_file(file, "", 0000);
  ASSERT_EQ(::truncate(file.c_str(), 5368709120), 0);
  ASSERT_EQ(::chown(file.c_str(), 3000000000u, 3000000001u), 0);
  set_times(file, 4102444800, 4200000000);
  RunOptions nobody;
  nobody.as_nobody = true;
  expect_document({"-c", file},
                  "3Compact mode\n{\"atime\": 4200000000,\"children\": [],\"content\": null,"
                  "\"ctime\": {ctime:big},\"group\": 3000000001,\"inode\": 0,\"mode\": 0,"
                  "\"mtime\": 4102444800,\"name\": \"big\",\"owner\": 3000000000,\"parent\": 0,"
                  "\"size\": 5368709120,\"type\": \"regular\"}\n",
                  dir.path, nobody,
                  "fsjson: \"" + file + "\": Permission denied, content not read\n");
}

TEST(TreeOutput, UnreadableFileInADirectoryHasNullContent) {
  TempDir dir;
  make_directory(dir / "d");
  write_file(dir / "d/secret", "x", 0000);
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult result = run_tool({"-c", dir / "d"}, nobody);
  EXPECT_NE(result.out.find("\"children\": [],\"content\": null,\"ctime\": "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(",\"mode\": 0,"), std::string::npos);
  EXPECT_NE(result.out.find(",\"size\": 1,\"type\": \"regular\"}]"), std::string::npos);
  EXPECT_EQ(result.err,
            "fsjson: \"" + (dir / "d/secret") + "\": Permission denied, content not read\n");
  EXPECT_EQ(result.status, 0);
}

// Pseudo-files: content is what lies before the end position found at the
// open, so one that reports an end of 0 has "content": [] though reading it
// gives data, and one that cannot be positioned at its end has null.
TEST(TreeOutput, PseudoFilesFollowTheEndPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/proc/sys/kernel/hostname", "[]"},
      {"/proc/version", "null"},
  };
  for (const auto& [path, content] : cases) {
    RunResult result = run_tool({"-c", path});
    EXPECT_NE(result.out.find("\"children\": [],\"content\": " + content + ",\"ctime\": "),
              std::string::npos)
        << path << ": " << result.out;
    EXPECT_EQ(result.status, 0);
  }
}

struct ErrorCase {
  const char* what;
  std::function<void(const TempDir&)> make;
  std::string scanned;  // relative to the fixture
  std::string failing;  // the path the message names, JSON-quoted
  std::string reason;
};

// Errors of the file system end the run: one line naming the path, status 1,
// and nothing on standard output but the count.
TEST(TreeOutput, FileSystemErrorsEndTheRun) {
  const std::vector<ErrorCase> cases = {
      {"symbolic link loop",
       [](const TempDir& d) {
         make_directory(d / "d");
         make_symlink("lo\x1bop", d / "d/lo\x1bop");
       },
       "d", "d/lo\\u001bop", "Too many levels of symbolic links"},
      {"unlistable directory",
       [](const TempDir& d) {
         make_directory(d / "d");
         make_directory(d / "d/locked", 0311);
       },
       "d", "d/locked", "Permission denied"},
      {"listable, unsearchable directory",
       [](const TempDir& d) {
         make_directory(d / "d");
         make_directory(d / "d/closed");
         write_file(d / "d/closed/f", "");
         ASSERT_EQ(::chmod((d / "d/closed").c_str(), 0744), 0);
       },
       "d", "d/closed/f", "Permission denied"},
      {"existence check that cannot search",
       [](const TempDir& d) {
         make_directory(d / "closed", 0700);
         write_file(d / "closed/f", "");
       },
       "closed/f", "closed/f", "Permission denied"},
  };
  RunOptions nobody;
  nobody.as_nobody = true;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    test.make(dir);
    std::string quoted = "\"" + dir.path.native() + "/" + test.failing + "\"";
    for (bool compact : {false, true}) {
      std::vector<std::string> args{dir / test.scanned};
      if (compact) args.insert(args.begin(), "-c");
      RunResult result = run_tool(args, nobody);
      EXPECT_EQ(result.out, compact ? "3Compact mode\n" : "2");
      EXPECT_EQ(result.err, "fsjson: " + quoted + ": " + test.reason + "\n");
      EXPECT_EQ(result.status, 1);
    }
  }
}

// Where two long texts first differ, or empty when they are equal.
std::string first_mismatch(const std::string& expected, const std::string& actual) {
  auto at = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  if (at.first == expected.end() && at.second == actual.end()) return {};
  auto offset = static_cast<std::size_t>(at.first - expected.begin());
  std::size_t from = offset < 40 ? 0 : offset - 40;
  return "at byte " + std::to_string(offset) + ": expected ..." + expected.substr(from, 80) +
         "... got ..." + actual.substr(from, 80) + "...";
}

std::string without_ctimes(const std::string& document) {
  const std::string key = "\"ctime\": ";
  std::string out;
  out.reserve(document.size());
  std::size_t from = 0;
  for (std::size_t at = document.find(key); at != std::string::npos;
       at = document.find(key, from)) {
    std::size_t digits = at + key.size();
    out.append(document, from, digits - from);
    out += '0';
    from = std::min(document.find_first_not_of("0123456789", digits), document.size());
  }
  out.append(document, from);
  return out;
}

// Files larger than the budget for content are read a stretch at a time, and
// their holes are written without being read: the text is the same as the
// same bytes written out in full give, read whole, at any depth and in both
// layouts. One file has data at both ends and in the middle, the other holes
// at both ends; both end off a page boundary.
TEST(TreeOutput, SparseFilesAreWrittenAsTheirBytes) {
  constexpr std::size_t kSize = (std::size_t{1} << 20) + 123;
  struct Data {
    std::size_t from;
    std::size_t length;
  };
  const std::vector<Data> ends = {{0, 5000}, {kSize / 2 - 3000, 70000}, {kSize - 2000, 2000}};
  const std::vector<Data> middle = {{kSize / 2 - 10, 20}};
  TempDir dir;
  auto make = [&](const std::string& root, bool sparse) {
    make_directory(root);
    make_directory(root + "/x");
    make_directory(root + "/x/y");
    for (const auto& [name, runs] :
         {std::pair{root + "/ends", ends}, std::pair{root + "/x/y/middle", middle}}) {
      std::string bytes(kSize, '\0');
      for (const Data& data : runs) {
        for (std::size_t at = data.from; at < data.from + data.length; ++at) {
          bytes[at] = static_cast<char>(at % 251 + 1);
        }
      }
      if (!sparse) {
        write_file(name, bytes);
      } else {
        write_file(name, "");
        int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const Data& data : runs) {
          ASSERT_EQ(
              ::pwrite(fd, bytes.data() + data.from, data.length, static_cast<off_t>(data.from)),
              static_cast<ssize_t>(data.length));
        }
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ::close(fd);
      }
      set_times(name);
    }
    for (const char* directory : {"/x/y", "/x", ""}) set_times(root + directory);
  };
  make_directory(dir / "sparse");
  make_directory(dir / "plain");
  make(dir / "sparse/r", true);
  make(dir / "plain/r", false);
  RunOptions sparse;
  sparse.working_directory = dir / "sparse";
  // A budget of 1 MiB: files above 256 KiB are streamed.
  sparse.env = {"LD_PRELOAD=" FSJSON_RACE_PRELOAD, "FSJSON_RACE_MEMORY=16777216",
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  RunOptions plain;
  plain.working_directory = dir / "plain";
  for (bool compact : {true, false}) {
    std::vector<std::string> args{"r"};
    if (compact) args.insert(args.begin(), "-c");
    RunResult whole = run_tool(args, plain);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const char* cpus : {"", "0"}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "indented") + " on CPUs '" + cpus + "'");
      sparse.cpus = cpus;
      RunResult streamed = run_tool(args, sparse);
      EXPECT_EQ(first_mismatch(without_ctimes(whole.out), without_ctimes(streamed.out)), "");
      EXPECT_EQ(streamed.err, "");
      EXPECT_EQ(streamed.status, 0);
    }
  }
}

// A file larger than the address space the tool may take is read a stretch
// at a time rather than held whole: it is written in full, here a sparse
// one whose only data is at its end, through a pipe.
TEST(TreeOutput, FileLargerThanTheAddressSpaceIsWrittenInFull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime reserves more address space than the limit";
#else
  if (std::getenv("FSJSON_TEST_WRAPPER") != nullptr) {
    GTEST_SKIP() << "valgrind reserves more address space than the limit";
  }
  TempDir dir;
  std::string file = dir / "huge";
  write_file(file, "");
  ASSERT_EQ(::truncate(file.c_str(), std::int64_t{512} << 20), 0);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "end", 3), 3);
  ::close(fd);
  for (const char* cpus : {"0", "0-63"}) {
    SCOPED_TRACE(std::string("CPUs ") + cpus);
    RunResult result = run_command(
        {"bash", "-c",
         "ulimit -v 262144 && set -o pipefail && taskset -c \"$1\" \"$2\" -c \"$3\" | tail -c 200",
         "bash", cpus, FSJSON_BINARY, file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(",0,0,101,110,100],\"ctime\": "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(",\"size\": 536870915,\"type\": \"regular\"}\n"), std::string::npos)
        << result.out;
  }
#endif
}

struct CycleCase {
  const char* what;
  std::string link;    // relative to the root "d"
  std::string target;  // what the link holds; "@" stands for the fixture's absolute path
};

// A link back to a directory on the way down is written as a node but not
// descended, with a warning; the run still succeeds.
TEST(TreeOutput, DirectoryCyclesStopAtTheFirstRepeat) {
  const std::vector<CycleCase> cases = {
      {"link to .", "self", "."},
      {"link to ..", "sub/up", ".."},
      {"link to an absolute ancestor", "sub/deeper/root", "@/d"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    make_directory(dir / "d");
    make_directory(dir / "d/sub");
    make_directory(dir / "d/sub/deeper");
    std::string target = test.target == "@/d" ? dir / "d" : test.target;
    make_symlink(target, dir / ("d/" + test.link));
    RunResult result = run_tool({"-c", dir / "d"});
    EXPECT_EQ(result.err,
              "fsjson: \"" + (dir / ("d/" + test.link)) + "\": directory cycle, not descended\n");
    EXPECT_EQ(result.status, 0);
    std::string name = fs::path(test.link).filename();
    EXPECT_NE(result.out.find("\"children\": [],\"content\": null,\"ctime\": "), std::string::npos);
    EXPECT_NE(result.out.find("\"name\": \"" + name + "\""), std::string::npos);
    EXPECT_EQ(result.out.back(), '\n');
  }
}

struct MessageNameCase {
  std::string name;
  std::string quoted;  // as messages write it, inside the quotes
};

// Messages name a path with DEL and C1 controls escaped, lone bytes 0x80-0x9f
// as \xHH, while the document keeps the name's bytes as they are: a cycle
// warning (the run succeeds) and a link loop (the run fails).
TEST(TreeOutput, MessagesEscapeWhatATerminalWouldActOn) {
  const std::vector<MessageNameCase> cases = {
      {"x\x9b"
       "31m",
       "x\\x9b31m"},
      {"del\x7f", "del\\u007f"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"caf\xc3\xa9 \xc4\x9b", "caf\xc3\xa9 \xc4\x9b"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.quoted);
    TempDir dir;
    make_directory(dir / "d");
    make_symlink(".", dir / ("d/" + test.name));
    RunResult cycle = run_tool({"-c", dir / "d"});
    EXPECT_EQ(cycle.err,
              "fsjson: \"" + (dir / "d/") + test.quoted + "\": directory cycle, not descended\n");
    EXPECT_NE(cycle.out.find(",\"name\": \"" + test.name + "\","), std::string::npos) << cycle.out;
    EXPECT_EQ(cycle.status, 0);

    make_directory(dir / "loop");
    make_symlink(test.name, dir / ("loop/" + test.name));
    RunResult loop = run_tool({"-c", dir / "loop"});
    EXPECT_EQ(loop.out, "3Compact mode\n");
    EXPECT_EQ(loop.err, "fsjson: \"" + (dir / "loop/") + test.quoted +
                            "\": Too many levels of symbolic links\n");
    EXPECT_EQ(loop.status, 1);
  }
}

TEST(TreeOutput, LinkToASiblingDirectoryIsDescended) {
  TempDir dir;
  make_directory(dir / "d");
  make_directory(dir / "d/a");
  write_file(dir / "d/a/f", "");
  make_symlink("a", dir / "d/b");
  RunResult result = run_tool({"-c", dir / "d"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  std::size_t first = result.out.find("\"name\": \"f\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(result.out.find("\"name\": \"f\"", first + 1), std::string::npos);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++found;
  }
  return found;
}

TEST(TreeOutput, WideDirectory) {
  TempDir dir;
  make_directory(dir / "d");
  for (int entry = 0; entry < 100000; ++entry) {
    std::string name = dir / ("d/" + std::to_string(entry));
    int fd = ::creat(name.c_str(), 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  RunResult result = run_tool({"-c", dir / "d"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count(result.out, "\"content\": [],"), 100000u);
  EXPECT_EQ(count(result.out, ",\"parent\": 0,"), 100001u);
  EXPECT_NE(result.out.find("\"inode\": 100000,"), std::string::npos);
}

}  // namespace
