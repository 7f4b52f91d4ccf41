// Objects that change while the tool runs. Each change is made at the exact
// point that matters by an interposer preloaded into the tool, so the race
// happens on every run; with the tool's safeguards missing these tests fail
// (or, for the FIFO, time out instead of hanging).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/fixture.h"
#include "support/run_tool.h"

namespace {

RunResult run_with_race(const std::string& race, const std::string& path,
                        const std::vector<std::string>& args) {
  RunOptions options;
  options.env = {"LD_PRELOAD=" FSJSON_RACE_PRELOAD, "FSJSON_RACE=" + race,
                 "FSJSON_RACE_PATH=" + path,
                 // The interposer comes before a sanitizer runtime in sanitized builds.
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  options.timeout_seconds = 20;
  return run_tool(args, options);
}

std::string ctime_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return std::to_string(status.st_ctim.tv_sec);
}

// A regular file at its status query, something else when it is opened.
std::string regular_file_document(const std::string& ctime, const std::string& content,
                                  const std::string& size) {
  return "3Compact mode\n{\"atime\": 4000000000,\"children\": [],\"content\": " + content +
         ",\"ctime\": " + ctime + ",\"group\": " + std::to_string(::getegid()) +
         ",\"inode\": 0,\"mode\": 420,\"mtime\": 1000000000,\"name\": \"f\",\"owner\": " +
         std::to_string(::geteuid()) + ",\"parent\": 0,\"size\": " + size +
         ",\"type\": \"regular\"}\n";
}

struct ContentRace {
  const char* race;
  std::string bytes;
  std::string content;  // what the document must hold under "content"
};

TEST(Races, ContentOfAFileThatChangesUnderTheScan) {
  const std::vector<ContentRace> cases = {
      {"fifo", "hello", "null"},                   // swapped for a FIFO: never blocks, never read
      {"shrink", std::string(1000, 'x'), "null"},  // the bytes found at the open are gone
      {"grow", "abc", "[97,98,99]"},               // only up to the end found at the open
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.race);
    TempDir dir;
    std::string file = dir / "f";
    write_file(file, test.bytes);
    set_times(file);
    std::string ctime = ctime_of(file);
    RunResult result = run_with_race(test.race, file, {"-c", file});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out,
              regular_file_document(ctime, test.content, std::to_string(test.bytes.size())));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// The same changes to a file that a directory listing named: it is opened
// without a separate status query first, and must come out the same way,
// except that a FIFO swapped in before the open is then seen as a FIFO.
TEST(Races, ContentOfAListedFileThatChangesUnderTheScan) {
  const std::vector<ContentRace> cases = {
      {"fifo", "hello", "null,\"ctime\": "},
      {"shrink", std::string(1000, 'x'), "null,\"ctime\": "},
      {"grow", "abc", "[97,98,99],\"ctime\": "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.race);
    TempDir dir;
    make_directory(dir / "d");
    write_file(dir / "d/f", test.bytes);
    RunResult result = run_with_race(test.race, dir / "d/f", {"-c", dir / "d"});
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.out.find("\"children\": [],\"content\": " + test.content), std::string::npos)
        << result.out;
    std::string type = test.race == std::string("fifo") ? "fifo" : "regular";
    EXPECT_NE(result.out.find("\"name\": \"f\""), std::string::npos);
    EXPECT_NE(result.out.find("\"type\": \"" + type + "\"}]"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
  }
}

TEST(Races, EntryRemovedBetweenListingAndStatusQuery) {
  TempDir dir;
  make_directory(dir / "d");
  write_file(dir / "d/gone", "x");
  set_times(dir / "d");
  // Expanded before the run: the removal changes the directory's ctime.
  std::string expected = expand(
      "3Compact mode\n{\"atime\": 4000000000,\"children\": [{\"atime\": 0,"
      "\"children\": [],\"content\": null,\"ctime\": 0,\"group\": 0,\"inode\": 1,"
      "\"mode\": 0,\"mtime\": 0,\"name\": \"gone\",\"owner\": 0,\"parent\": 0,"
      "\"size\": 0,\"type\": \"not_found\"}],\"content\": null,\"ctime\": {ctime:d},"
      "\"group\": {gid},\"inode\": 0,\"mode\": 493,\"mtime\": 1000000000,"
      "\"name\": \"d\",\"owner\": {uid},\"parent\": 0,\"size\": {size:d},"
      "\"type\": \"directory\"}\n",
      dir.path);
  RunResult result = run_with_race("remove", dir / "d/gone", {"-c", dir / "d"});
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
