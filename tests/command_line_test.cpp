// The driver's framing, run end to end: argument count first, compact-mode
// notice, messages, exit statuses, and the order of the two streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/run_tool.h"

namespace {

constexpr const char* kWrongCount = "Wrong number of arguments passed\n";
constexpr const char* kMissing = "The path doesnt exist\n";

// `out` and `err` are compared whole, so a stray byte on either stream fails the case.
struct FailureCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

// The leading digit counts the program name too, so no arguments give 1 and three give 4. `-c`
// turns on the notice only as the first argument and within the allowed count: four arguments
// print a bare 5, while `-c` alone prints the notice and then fails for want of a path. `-C`,
// `--compact` and `-cc` are taken as paths.
TEST(CommandLine, FailuresWriteCountMessageAndStatusOne) {
  TempDir dir;
  const std::vector<FailureCase> cases = {
      {{}, "1", kWrongCount},
      {{"a", "b", "c"}, "4", kWrongCount},
      {{"-c", "a", "b", "c"}, "5", kWrongCount},
      {{"-c"}, "2Compact mode\n", kWrongCount},
      {{dir / "missing"}, "2", kMissing},
      {{dir / "missing", "extra"}, "3", kMissing},
      {{"-c", dir / "missing"}, "3Compact mode\n", kMissing},
      {{""}, "2", kMissing},
      {{"-c", ""}, "3Compact mode\n", kMissing},
      {{"-C"}, "2", kMissing},
      {{"--compact", "-c"}, "3", kMissing},
      {{"-cc", "x"}, "3", kMissing},
  };
  for (const auto& test : cases) {
    RunOptions options;
    // Relative arguments such as `-C` are looked up here, where the test creates nothing.
    options.working_directory = dir.path.native();
    RunResult result = run_tool(test.args, options);
    std::string shown = test.args.empty() ? "" : test.args[0];
    EXPECT_EQ(result.out, test.out) << shown;
    EXPECT_EQ(result.err, test.err) << shown;
    EXPECT_EQ(result.status, 1) << shown;
  }
}

// Separate captures cannot show which stream was written first; a single one fails if the error
// overtakes the count or the notice.
TEST(CommandLine, ErrorFollowsTheCountWhenStreamsAreMerged) {
  TempDir dir;
  RunOptions merged;
  merged.merge_streams = true;
  EXPECT_EQ(run_tool({}, merged).out, "1Wrong number of arguments passed\n");
  EXPECT_EQ(run_tool({"-c", dir / "missing"}, merged).out,
            "3Compact mode\nThe path doesnt exist\n");
}

// The expected access time, 4000000000, does not fit in a signed 32-bit integer, so a narrowed
// timestamp would show. Mode 420 is octal 0644, and 65 is the byte `A`. Values that vary by run or
// user are placeholders filled in by `expand`.
TEST(CommandLine, LayoutsAndExtraArgument) {
  TempDir dir;
  std::string file = dir / "f";
  write_file(file, "A");
  set_times(file);
  std::string document = expand(
      "{\n"
      "  \"atime\": 4000000000,\n"
      "  \"children\": [],\n"
      "  \"content\": [\n"
      "    65\n"
      "  ],\n"
      "  \"ctime\": {ctime:f},\n"
      "  \"group\": {gid},\n"
      "  \"inode\": 0,\n"
      "  \"mode\": 420,\n"
      "  \"mtime\": 1000000000,\n"
      "  \"name\": \"f\",\n"
      "  \"owner\": {uid},\n"
      "  \"parent\": 0,\n"
      "  \"size\": 1,\n"
      "  \"type\": \"regular\"\n"
      "}\n",
      dir.path);
  std::string compact = expand(
      "{\"atime\": 4000000000,\"children\": [],\"content\": [65],\"ctime\": {ctime:f},"
      "\"group\": {gid},\"inode\": 0,\"mode\": 420,\"mtime\": 1000000000,\"name\": \"f\","
      "\"owner\": {uid},\"parent\": 0,\"size\": 1,\"type\": \"regular\"}\n",
      dir.path);

  RunResult indented = run_tool({file});
  EXPECT_EQ(indented.out, "2" + document);
  EXPECT_EQ(indented.err, "");
  EXPECT_EQ(indented.status, 0);

  // After the path, `-c` only raises the count to 3: the layout stays indented and no notice
  // appears.
  RunResult with_extra = run_tool({file, "-c"});
  EXPECT_EQ(with_extra.out, "3" + document);
  EXPECT_EQ(with_extra.status, 0);

  RunResult flat = run_tool({"-c", file});
  EXPECT_EQ(flat.out, "3Compact mode\n" + compact);
  EXPECT_EQ(flat.err, "");
  EXPECT_EQ(flat.status, 0);
}

TEST(CommandLine, FailedWriteToStandardOutputIsReported) {
  TempDir dir;
  write_file(dir / "f", "data");
  RunOptions full;
  // On Linux, each write to this device fails with ENOSPC, which gives the message expected below.
  full.stdout_path = "/dev/full";
  RunResult result = run_tool({dir / "f"}, full);
  EXPECT_EQ(result.err, "fsjson: error writing standard output: No space left on device\n");
  EXPECT_EQ(result.status, 1);
}

TEST(CommandLine, PipeClosedEarlyEndsTheRun) {
  TempDir dir;
  // 1048576 bytes of content make a document far larger than a default Linux pipe buffer, so the
  // tool is still writing when `head` exits.
  write_file(dir / "big", std::string(1 << 20, 'x'));
  RunResult result = run_command(
      {"sh", "-c", std::string("'") + FSJSON_BINARY + "' '" + (dir / "big") + "' | head -c 1"});
  // The pipeline's status is that of `head`, so the test checks that the run ended and not how the
  // tool exited.
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "2");
  // With SIGPIPE ignored the failed write is reported instead.
  RunResult ignored = run_command({"sh", "-c",
                                   std::string("trap '' PIPE; '") + FSJSON_BINARY + "' '" +
                                       (dir / "big") + "' | head -c 1 >/dev/null; exit 0"});
  EXPECT_FALSE(ignored.timed_out);
  EXPECT_EQ(ignored.err, "fsjson: error writing standard output: Broken pipe\n");
}

}  // namespace
