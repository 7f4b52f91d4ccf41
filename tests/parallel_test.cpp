// The tool on every CPU against the tool on one: the same bytes on standard
// output and standard error and the same status, run after run, for trees
// with links, cycles, special files and errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/normal_document.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

RunResult run_on_one_cpu(const std::vector<std::string>& args, RunOptions options = {}) {
  options.cpus = "0";
  return run_tool(args, options);
}

void expect_same_as_one_cpu(const std::vector<std::string>& args, int runs,
                            const RunOptions& options = {}) {
  RunResult one = run_on_one_cpu(args, options);
  for (int run = 0; run < runs; ++run) {
    RunResult all = run_tool(args, options);
    ASSERT_EQ(first_difference(all.out, one.out), "") << "run " << run;
    ASSERT_EQ(all.err, one.err) << "run " << run;
    ASSERT_EQ(all.status, one.status) << "run " << run;
  }
}

std::string first_listed(const std::string& dir) {
  return fs::directory_iterator(dir)->path().filename();
}

TEST(Parallel, TreeWithLinksCyclesAndSpecialFilesIsTheSameOnEveryCpu) {
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  for (int sub = 0; sub < 40; ++sub) {
    std::string path = root + "/d" + std::to_string(sub);
    make_directory(path);
    make_directory(path + "/inner");
    for (int file = 0; file < 25; ++file) {
      write_file(path + "/f" + std::to_string(file),
                 std::string(static_cast<std::size_t>(file * 37 + sub), static_cast<char>(file)));
    }
    write_file(path + "/inner/x", "x");
  }
  write_file(root + "/big", std::string(3 << 20, 'b'));
  make_symlink("d1", root + "/to-dir");
  make_symlink("d2/f3", root + "/to-file");
  make_symlink("nowhere", root + "/dangling");
  make_symlink("..", root + "/d5/up");
  make_symlink("../..", root + "/d6/inner/top");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  RunResult one = run_on_one_cpu({"-c", root});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find("directory cycle, not descended"), std::string::npos);
  expect_same_as_one_cpu({"-c", root}, 10);
  expect_same_as_one_cpu({root}, 3);
}

// Files whose content other threads read in parts and render in runs, and
// files the scan reads itself: sizes on either side of each boundary (the
// scan's 64 KiB, a run of 512 KiB of text, a part of 256 KiB, the 1 MiB of
// text rendered whole, 1 MiB read in parts, and more runs than the largest
// window, 32 of them, holds), as one thread writes them.
TEST(Parallel, FilesAroundEveryChunkSizeAreTheSameOnEveryCpu) {
  constexpr std::size_t kRun = ((512 << 10) - 36) / 4;  // compact bytes a run, after the first
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          (64 << 10) - 1,
                                          64 << 10,
                                          (64 << 10) + 1,
                                          2 * kRun,
                                          2 * kRun + 1,
                                          2 * kRun + 2,
                                          4 * kRun + 1,
                                          (256 << 10) - 1,
                                          256 << 10,
                                          (256 << 10) + 1,
                                          300000,
                                          (1 << 20) - 1,
                                          1 << 20,
                                          (1 << 20) + 1,
                                          33 * kRun + 12345};
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  make_directory(root + "/a");
  make_directory(root + "/a/b");
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>(at * 7 + size);
    write_file(root + "/a/b/f" + std::to_string(size), bytes);
    write_file(root + "/g" + std::to_string(size), bytes);
    set_times(root + "/a/b/f" + std::to_string(size));
    set_times(root + "/g" + std::to_string(size));
  }
  // Access times that reading and listing do not move, however long the runs take.
  for (const char* directory : {"/a/b", "/a", ""}) set_times(root + directory);
  expect_same_as_one_cpu({"-c", root}, 3);
  expect_same_as_one_cpu({root}, 2);
}

// Two unlistable directories in different subtrees: the one named is the
// first in pre-order, which a one-thread scan meets first, with the cycle
// warnings before it and none after; standard output holds only the count.
TEST(Parallel, FirstErrorInPreOrderIsNamed) {
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  make_directory(root + "/a");
  make_directory(root + "/b");
  std::string first = root + "/" + first_listed(root);
  std::string second = root + "/" + (first_listed(root) == "a" ? "b" : "a");
  // The first subtree is large, so that other threads reach the second
  // error well before the first.
  for (int sub = 0; sub < 300; ++sub) {
    std::string path = first + "/s" + std::to_string(sub);
    make_directory(path);
    for (int file = 0; file < 10; ++file) write_file(path + "/f" + std::to_string(file), "");
  }
  make_directory(first + "/s150/locked", 0311);
  make_symlink("..", first + "/s149/up");
  make_directory(second + "/locked", 0311);
  make_symlink("..", second + "/up");
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult one = run_on_one_cpu({"-c", root}, nobody);
  EXPECT_EQ(one.out, "3Compact mode\n");
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find("fsjson: \"" + first + "/s150/locked\": Permission denied\n"),
            std::string::npos)
      << one.err;
  EXPECT_EQ(one.err.find(second), std::string::npos) << one.err;
  expect_same_as_one_cpu({"-c", root}, 10, nobody);
}

// Few descriptors and many directories of one file each: the read-ahead
// holds a descriptor per directory, and worker threads start with a copy of
// the descriptor table; neither may run the process out of descriptors.
TEST(Parallel, ManyDirectoriesOfOneFileUnderFewDescriptors) {
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  for (int sub = 0; sub < 200; ++sub) {
    std::string path = root + "/d" + std::to_string(sub);
    make_directory(path);
    write_file(path + "/f", "x");
    set_times(path + "/f");
    set_times(path);
  }
  set_times(root);
  auto limited = [&root](bool one_cpu) {
    std::vector<std::string> argv{"sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};
    if (one_cpu) argv.insert(argv.end(), {"taskset", "-c", "0"});
    argv.insert(argv.end(), {FSJSON_BINARY, "-c", root});
    return run_command(argv);
  };
  RunResult one = limited(true);
  ASSERT_EQ(one.status, 0) << one.err;
  for (int run = 0; run < 5; ++run) {
    RunResult all = limited(false);
    ASSERT_EQ(all.err, one.err) << "run " << run;
    ASSERT_EQ(all.status, one.status) << "run " << run;
    ASSERT_EQ(first_difference(all.out, one.out), "") << "run " << run;
  }
}

// Most of a limit that allows many threads already taken by inherited
// descriptors: the threads share what is left, so the run goes as on one
// CPU rather than stopping for want of descriptors.
TEST(Parallel, InheritedDescriptorsLeaveTheRunAsOnOneCpu) {
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  make_directory(root + "/d");
  write_file(root + "/d/f", "x");
  set_times(root + "/d/f");
  set_times(root + "/d");
  set_times(root);
  auto inherited = [&root](bool one_cpu) {
    // 1024 allows eight threads; 1000 of it open leaves room for one.
    std::vector<std::string> argv{
        "bash", "-c",
        "ulimit -n 1024 && for fd in $(seq 10 1009); do eval \"exec $fd</dev/null\"; done && "
        "exec \"$@\"",
        "bash"};
    if (one_cpu) argv.insert(argv.end(), {"taskset", "-c", "0"});
    argv.insert(argv.end(), {FSJSON_BINARY, "-c", root});
    return run_command(argv);
  };
  RunResult one = inherited(true);
  ASSERT_EQ(one.status, 0) << one.err;
  RunResult all = inherited(false);
  EXPECT_EQ(all.err, one.err);
  EXPECT_EQ(all.status, one.status);
  EXPECT_EQ(first_difference(all.out, one.out), "");
}

// A limit on the address space that the tool itself fits with room to
// spare, beside a file too large for it: threads reading ahead share that
// room, so they do not run out where one thread does not.
TEST(Parallel, AddressSpaceThatFitsOneCpuFitsEveryCpu) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime reserves more address space than the limit";
#else
  if (std::getenv("FSJSON_TEST_WRAPPER") != nullptr) {
    GTEST_SKIP() << "valgrind reserves more address space than the limit";
  }
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  constexpr std::int64_t kLargest = std::int64_t{160} << 20;
  write_file(root + "/huge", "");
  ASSERT_EQ(::truncate((root + "/huge").c_str(), kLargest), 0);
  // Small files for the threads to read ahead and render.
  for (int file = 0; file < 40; ++file) {
    std::string bytes(60000, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      bytes[at] = static_cast<char>((at * 7919 + static_cast<std::size_t>(file)) >> 3);
    }
    write_file(root + "/s" + std::to_string(file), bytes);
  }
  // 32 MiB beside the size of the largest file, which is read a stretch at a time.
  std::string limit = std::to_string((kLargest >> 10) + (32 << 10));
  RunOptions to_null;
  to_null.stdout_path = "/dev/null";
  auto limited = [&](bool one_cpu) {
    std::vector<std::string> argv{"sh", "-c", "ulimit -v " + limit + " && exec \"$@\"", "sh"};
    if (one_cpu) argv.insert(argv.end(), {"taskset", "-c", "0"});
    argv.insert(argv.end(), {FSJSON_BINARY, "-c", root});
    return run_command(argv, to_null);
  };
  RunResult one = limited(true);
  ASSERT_EQ(one.status, 0) << one.err;
  RunResult all = limited(false);
  EXPECT_EQ(all.err, one.err);
  EXPECT_EQ(all.status, one.status);
#endif
}

}  // namespace
