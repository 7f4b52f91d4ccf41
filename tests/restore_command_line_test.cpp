// fsjson-restore's command line end to end: help and version, usage errors,
// destinations that exist or cannot be, the framing fsjson writes around a
// document, and standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/node_text.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

// Joined straight onto a message, hence the leading "; " and the closing newline: the usage tests
// compare the whole of standard error, not a part of it.
constexpr const char* kUsage = "; usage: fsjson-restore [--owners] DOCUMENT DEST\n";

TEST(RestoreCommandLine, HelpAndVersion) {
  RunResult help = run_restore({"--help"});
  // Only the first line and the mention of --owners are pinned, so the rest of the help text can
  // be reworded without touching this test.
  EXPECT_TRUE(help.out.starts_with("Usage: fsjson-restore [--owners] DOCUMENT DEST\n")) << help.out;
  EXPECT_NE(help.out.find("--owners"), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  // Wherever it stands, and whatever else is there.
  EXPECT_EQ(run_restore({"a", "--help", "--bogus"}).out, help.out);

  RunResult version = run_restore({"--version"});
  EXPECT_EQ(version.out, "fsjson-restore " FSJSON_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);

  // Output that cannot be written is an error, said as fsjson says it.
  RunOptions full;
  // On Linux /dev/full opens normally and fails each write with ENOSPC, so the error shows up only
  // when the output is written out.
  full.stdout_path = "/dev/full";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    RunResult result = run_restore({option}, full);
    EXPECT_EQ(result.err,
              "fsjson-restore: error writing standard output: No space left on device\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(RestoreCommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "expected DOCUMENT and DEST"},
      {{"doc.json"}, "expected DOCUMENT and DEST"},
      {{"doc.json", "a", "b"}, "expected DOCUMENT and DEST"},
      {{"--owners"}, "expected DOCUMENT and DEST"},
      {{"-x", "doc.json", "dest"}, "unknown option \"-x\""},
      {{"--owner", "doc.json", "dest"}, "unknown option \"--owner\""},
      {{"doc.json", "dest", "--\x1b"}, "unknown option \"--\\u001b\""},
      // What a terminal would act on, quoted as fsjson quotes it.
      {{"doc.json", "dest", "--\x7f"}, "unknown option \"--\\u007f\""},
      {{"doc.json", "dest", "--\x9b"}, "unknown option \"--\\x9b\""},
      {{"doc.json", "dest", "--\xc2\x9b"}, "unknown option \"--\\u009b\""},
  };
  for (const Case& test : cases) {
    RunResult result = run_restore(test.args);
    SCOPED_TRACE(test.message);
    EXPECT_EQ(result.err, "fsjson-restore: " + test.message + kUsage);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }
}

// The content bytes 104, 105, 10 are "hi\n", and the mode is decimal as in a document: 416 is 0640
// in octal.
std::string small_document() { return file_text("name", "[104,105,10]", "416"); }

TEST(RestoreCommandLine, DestinationsThatCannotBeMade) {
  TempDir dir;
  write_file(dir / "doc.json", small_document());
  make_directory(dir / "dir");
  write_file(dir / "dir/inside", "kept");
  write_file(dir / "file", "kept");
  // The link's target does not exist, so a check that follows links would find the name free. The
  // run has to look at the link itself to answer "already exists".
  make_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string dest;
    std::string message;
  };
  // A destination that exists is named as it was typed, trailing slash included. When the parent
  // is at fault, the message names the parent instead. The last three have no final component that
  // could be a new name.
  const std::vector<Case> cases = {
      {dir / "dir", "\"" + (dir / "dir") + "\": already exists"},
      {dir / "dir/", "\"" + (dir / "dir/") + "\": already exists"},
      {dir / "file", "\"" + (dir / "file") + "\": already exists"},
      {dir / "dangling", "\"" + (dir / "dangling") + "\": already exists"},
      {dir / "missing/dest", "\"" + (dir / "missing") + "\": No such file or directory"},
      {dir / "file/dest", "\"" + (dir / "file") + "\": Not a directory"},
      {dir / "dir/..", "\"" + (dir / "dir/..") + "\": expected a path ending in a new name"},
      {"/", "\"/\": expected a path ending in a new name"},
      {"", "\"\": expected a path ending in a new name"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.dest);
    RunResult result = run_restore({dir / "doc.json", test.dest});
    EXPECT_EQ(result.err, "fsjson-restore: " + test.message + "\n");
    EXPECT_EQ(result.status, 1);
  }
  // A parent the user may not write to: the message names the destination.
  make_directory(dir / "locked", 0755);
  RunOptions nobody;
  // Mode 0755 lets other users list and enter the directory but not create in it, so the run gets
  // as far as making its staging directory and fails there.
  nobody.as_nobody = true;
  RunResult locked = run_restore({dir / "doc.json", dir / "locked/dest"}, nobody);
  EXPECT_EQ(locked.err, "fsjson-restore: \"" + (dir / "locked/dest") +
                            "\": making a staging directory beside it: Permission denied\n");
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(fs::is_empty(dir / "locked"));

  // All the runs above share this tree, so checking once at the end covers every one of them.
  EXPECT_EQ(read_file(dir / "dir/inside"), "kept");
  EXPECT_EQ(read_file(dir / "file"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  // Nothing was created through the dangling link either.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(RestoreCommandLine, DocumentThatCannotBeRead) {
  TempDir dir;
  make_directory(dir / "folder");
  struct Case {
    std::string document;
    std::string message;
  };
  // A missing file fails on opening, so the message has its path. A directory can be opened for
  // reading and fails only at the first read, so the message gives the offset reached, 0.
  const std::vector<Case> cases = {
      {dir / "missing.json", "\"" + (dir / "missing.json") + "\": No such file or directory"},
      {dir / "folder", "byte offset 0: reading the document: Is a directory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.document);
    RunResult result = run_restore({test.document, dir / "dest"});
    EXPECT_EQ(result.err, "fsjson-restore: " + test.message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(dir / "dest"));
  }
}

// fsjson's output as it comes, in both layouts, and a bare document, from a
// file and from standard input.
TEST(RestoreCommandLine, FramingAndStandardInput) {
  TempDir dir;
  std::string document = small_document();
  // Holds the same content, mode and times that the checks below expect of the compact document,
  // so one set of expectations serves both. Its "size" of 0 disagrees with the three bytes of
  // content, and the restored file still has to hold all three.
  std::string indented =
      "{\n  \"atime\": 4000000000,\n  \"children\": [],\n  \"content\": [\n    104,\n    105,\n"
      "    10\n  ],\n  \"ctime\": 0,\n  \"group\": 0,\n  \"inode\": 0,\n  \"mode\": 416,\n"
      "  \"mtime\": 1000000000,\n  \"name\": \"name\",\n  \"owner\": 0,\n  \"parent\": 0,\n"
      "  \"size\": 0,\n  \"type\": \"regular\"\n}\n";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"compact as fsjson writes it", "3Compact mode\n" + document + "\n"},
      {"indented as fsjson writes it", "2" + indented},
      {"bare compact", document},
      {"bare indented with space around", " \n\t" + indented + "\n\n"},
  };
  // Counts across both loops, giving dest0 to dest7, because a destination that already exists is
  // refused.
  int run = 0;
  for (const Case& test : cases) {
    for (bool from_stdin : {false, true}) {
      SCOPED_TRACE(std::string(test.what) + (from_stdin ? " on standard input" : ""));
      std::string dest = dir / ("dest" + std::to_string(run++));
      write_file(dir / "doc.json", test.text);
      RunOptions options;
      if (from_stdin) options.stdin_path = dir / "doc.json";
      RunResult result = run_restore({from_stdin ? "-" : dir / "doc.json", dest}, options);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(read_file(dest), "hi\n");
      struct stat status {};
      ASSERT_EQ(::stat(dest.c_str(), &status), 0);
      // The mask drops the file type bits and keeps the permissions with set-user-ID, set-group-ID
      // and sticky.
      EXPECT_EQ(status.st_mode & 07777, 0640U);
      EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
      // 4000000000 is beyond 2147483647, so a signed 32-bit count of seconds could not hold it.
      // Being later than both the modification and the change time, it also survives the read
      // above on a relatime mount.
      EXPECT_EQ(status.st_atim.tv_sec, 4000000000);
    }
  }
}

TEST(RestoreCommandLine, OptionsEndAtDoubleDash) {
  TempDir dir;
  write_file(dir / "-doc.json", small_document());
  RunOptions here;
  // The names have to be relative to begin with a dash; a full path would begin with a slash and
  // test nothing.
  here.working_directory = dir.path.native();
  // Without the "--", "-doc.json" would be taken for an option, as "-x" is in the usage errors.
  RunResult result = run_restore({"--", "-doc.json", "-dest"}, here);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "-dest"), "hi\n");
}

}  // namespace
