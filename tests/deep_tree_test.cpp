// Trees deeper than any path the system accepts in one call: the walk goes
// by directory descriptors, keeps a bounded number of them open, and uses
// no call stack per level. Under a limit on the address space, fsjson and
// fsjson-lines --tree give on any number of CPUs what they give on one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/normal_document.h"
#include "support/run_tool.h"

namespace {

const timespec kFixedTimes[2] = {{static_cast<time_t>(kAtime), 0},
                                 {static_cast<time_t>(kMtime), 0}};

// `levels` directories named "d", one inside the other, below `root`, with a
// file "f" holding "deep" at the bottom; made one name at a time. With
// `branching`, every level also holds a directory "s" and a file "g".
void make_chain(const std::string& root, int levels, mode_t bottom_mode = 0755,
                bool branching = false) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < levels; ++level) {
    if (branching) {
      ASSERT_EQ(::mkdirat(fd, "s", 0755), 0);
      int file = ::openat(fd, "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::write(file, "g", 1), 1);
      ::close(file);
    }
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    // Times no run can move, so two runs give the same bytes.
    if (branching) {
      ASSERT_EQ(::utimensat(fd, "s", kFixedTimes, 0), 0);
      ASSERT_EQ(::utimensat(fd, "g", kFixedTimes, 0), 0);
    }
    ASSERT_EQ(::futimens(fd, kFixedTimes), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ASSERT_EQ(::utimensat(fd, "f", kFixedTimes, 0), 0);
  ASSERT_EQ(::fchmod(fd, bottom_mode), 0);
  ASSERT_EQ(::futimens(fd, kFixedTimes), 0);
  ::close(fd);
}

// Removes what make_chain made without ever naming more than two levels:
// the grandchild moves up beside the child, the child goes, and the
// grandchild takes its name.
void remove_chain(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    ::fchmodat(fd, "d", 0755, 0);
    ::unlinkat(fd, "g", 0);
    ::unlinkat(fd, "s", AT_REMOVEDIR);
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) break;
    ::unlinkat(child, "f", 0);
    ::unlinkat(child, "g", 0);
    ::unlinkat(child, "s", AT_REMOVEDIR);
    ::fchmodat(child, "d", 0755, 0);
    bool deeper = ::renameat(child, "d", fd, "next") == 0;
    ::close(child);
    if (::unlinkat(fd, "d", AT_REMOVEDIR) != 0 || !deeper) break;
    if (::renameat(fd, "next", fd, "d") != 0) break;
  }
  ::close(fd);
}

struct Chain {
  TempDir dir;
  std::string root = dir / "r";
  Chain(int levels, mode_t bottom_mode = 0755, bool branching = false) {
    make_directory(root);
    make_chain(root, levels, bottom_mode, branching);
    set_times(root);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() { remove_chain(root); }
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++found;
  }
  return found;
}

// The tool under the default stack and far fewer descriptors than levels,
// on the CPUs given (all by default).
RunResult run_limited(const std::string& root, const std::string& descriptors,
                      const std::string& cpus = {}) {
  std::vector<std::string> argv{
      "sh", "-c", "ulimit -s 8192 && ulimit -n " + descriptors + " && exec \"$@\"", "sh"};
  if (!cpus.empty()) {
    argv.emplace_back("taskset");
    argv.emplace_back("-c");
    argv.push_back(cpus);
  }
  argv.emplace_back(FSJSON_BINARY);
  argv.emplace_back("-c");
  argv.push_back(root);
  return run_command(argv);
}

// The start of a message, which names a path as deep as the tree.
std::string start_of(const std::string& text) { return text.substr(0, 200); }

void expect_chain_document(const RunResult& result, int levels) {
  ASSERT_EQ(result.status, 0) << start_of(result.err);
  EXPECT_EQ(start_of(result.err), "");
  EXPECT_EQ(count(result.out, "\"type\": \"directory\"}"), static_cast<std::size_t>(levels + 1));
  std::string last = std::to_string(levels);
  EXPECT_NE(result.out.find("\"inode\": " + last + ",\"mode\": 493,"), std::string::npos);
  EXPECT_NE(result.out.find("\"parent\": " + std::to_string(levels - 1) + ","), std::string::npos);
  EXPECT_NE(result.out.find("\"content\": [100,101,101,112],"), std::string::npos);
  EXPECT_NE(
      result.out.find("\"inode\": " + std::to_string(levels + 1) + ",\"mode\": 420,\"mtime\": "),
      std::string::npos);
  EXPECT_NE(result.out.find("\"name\": \"f\",\"owner\": 0,\"parent\": " + last + ","),
            std::string::npos);
}

// Any depth under any descriptor limit from 16 up, on one CPU and on all:
// the cache of directory descriptors reaches a closed level again from the
// nearest open one. With branches, a directory and a file beside every
// level, several walks go deep at once and files are read from many
// directories; all CPUs give the bytes of one.
struct DepthCase {
  int levels;
  bool branching;
  std::vector<const char*> limits;  // of descriptors, each run on the same tree
};

std::string depth_name(const DepthCase& test) {
  return "Levels" + std::to_string(test.levels) + (test.branching ? "WithBranches" : "");
}

// How a case reads in test names and listings.
void PrintTo(const DepthCase& test, std::ostream* out) { *out << depth_name(test); }

class AnyDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(AnyDepth, UnderFewDescriptors) {
  const DepthCase& test = GetParam();
  Chain chain(test.levels, 0755, test.branching);
  for (const char* descriptors : test.limits) {
    SCOPED_TRACE(std::to_string(test.levels) + " levels" +
                 (test.branching ? " with branches" : "") + ", ulimit -n " + descriptors);
    RunResult one = run_limited(chain.root, descriptors, "0");
    if (test.branching) {
      ASSERT_EQ(one.status, 0) << start_of(one.err);
      EXPECT_EQ(start_of(one.err), "");
      EXPECT_EQ(count(one.out, "\"type\": \"directory\"}"),
                static_cast<std::size_t>(2 * test.levels + 1));
    } else {
      expect_chain_document(one, test.levels);
    }
    RunResult all = run_limited(chain.root, descriptors);
    EXPECT_EQ(all.status, 0) << start_of(all.err);
    EXPECT_EQ(start_of(all.err), "");
    EXPECT_EQ(first_difference(all.out, one.out), "");
  }
}

// One test a tree, so that each has its own time limit and they run side by side.
INSTANTIATE_TEST_SUITE_P(
    DeepTrees, AnyDepth,
    testing::Values(DepthCase{1500, false, {"1024"}}, DepthCase{20000, false, {"256", "16"}},
                    DepthCase{100000, false, {"256"}}, DepthCase{3000, true, {"64", "32", "16"}}),
    [](const testing::TestParamInfo<DepthCase>& param) { return depth_name(param.param); });

// Below the fewest descriptors a walk can do with, the run stops before the
// scan starts, with a message that says so.
TEST(DeepTrees, TooFewDescriptorsEndTheRunAtOnce) {
  TempDir dir;
  RunResult result = run_limited(dir.path, "12");
  EXPECT_EQ(result.out, "3Compact mode\n");
  EXPECT_EQ(result.err,
            "fsjson: too few file descriptors: the limit is 12, at least 16 are needed\n");
  EXPECT_EQ(result.status, 1);
}

// An error at the bottom of a deep tree is found by the scan, before any of
// the document is written, and named by its whole path.
TEST(DeepTrees, UnlistableDirectoryAtTheBottomLeavesOnlyTheCount) {
  Chain chain(20000, 0311);
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult result = run_tool({"-c", chain.root}, nobody);
  std::string path = chain.root;
  for (int level = 0; level < 20000; ++level) path += "/d";
  EXPECT_EQ(result.out, "3Compact mode\n");
  EXPECT_EQ(result.err, "fsjson: \"" + path + "\": Permission denied\n");
  EXPECT_EQ(result.status, 1);
}

// The first `count` CPUs this process may run on, as a list for taskset
// (all of them when it has fewer).
std::string first_cpus(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (CPU_ISSET(cpu, &set) == 0) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
    --count;
  }
  return list;
}

// What a run gave: its status, its messages and a checksum of its output,
// which for the lines of a deep chain is far too large to hold.
struct Outcome {
  int status = -1;
  std::string err;
  std::string out;
};

// `command` (the tool and its arguments) under `ulimit -v limit` on `cpus`
// (all when empty), its output to `out_path`.
Outcome run_under_limit(const std::vector<std::string>& command, const std::string& limit,
                        const std::string& cpus, const std::string& out_path) {
  std::vector<std::string> argv{"sh", "-c", "ulimit -v " + limit + " && exec \"$@\"", "sh"};
  if (!cpus.empty()) argv.insert(argv.end(), {"taskset", "-c", cpus});
  argv.insert(argv.end(), command.begin(), command.end());
  write_file(out_path, "");
  RunOptions options;
  options.stdout_path = out_path;
  RunResult result = run_command(argv, options);
  return {result.status, start_of(result.err), run_command({"cksum", out_path}).out};
}

// A limit too tight for the threads runs on fewer, down to one: the same
// status, messages and output as on one CPU, for each program, on a chain
// whose lines take most of such a limit. The limits are in KiB.
TEST(DeepTrees, UnderAnAddressSpaceLimitAnyNumberOfCpusGivesWhatOneGives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime reserves more address space than the limit";
#endif
  if (std::getenv("FSJSON_TEST_WRAPPER") != nullptr) {
    GTEST_SKIP() << "valgrind reserves more address space than the limit";
  }
  Chain chain(12000);
  std::string out_path = chain.dir / "out";
  const std::vector<std::vector<std::string> > commands = {
      {FSJSON_BINARY, "-c", chain.root}, {FSJSON_LINES_BINARY, "--tree", chain.root}};
  for (const std::vector<std::string>& command : commands) {
    for (const char* limit : {"20480", "24576", "28672"}) {
      Outcome one = run_under_limit(command, limit, first_cpus(1), out_path);
      for (const std::string& cpus : {first_cpus(7), std::string()}) {
        SCOPED_TRACE(command[0] + " " + command[1] + ", ulimit -v " + limit + ", CPUs '" + cpus +
                     "'");
        Outcome many = run_under_limit(command, limit, cpus, out_path);
        EXPECT_EQ(many.status, one.status) << many.err;
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.out, one.out);
      }
    }
  }
}

// The indented layout of a chain opens thousands of containers before the
// first one closes, and their indentation adds up to far more than the
// output buffer: it drains as containers open too, so a limit that holds
// the tree holds the document.
TEST(DeepTrees, AnIndentedChainStreamsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime reserves more address space than the limit";
#else
  if (std::getenv("FSJSON_TEST_WRAPPER") != nullptr) {
    GTEST_SKIP() << "valgrind reserves more address space than the limit";
  }
  Chain chain(3000);
  auto digest = [&](const std::string& limit) {
    return run_command({"sh", "-c", "ulimit -v " + limit + " && \"$0\" \"$1\" | cksum",
                        FSJSON_BINARY, chain.root})
        .out;
  };
  EXPECT_EQ(digest("32768"), digest("unlimited"));
#endif
}

}  // namespace
