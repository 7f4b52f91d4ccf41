// Objects that change while the tool runs. Each change is made at the exact
// point that matters by an interposer preloaded into the tool, so the race
// happens on every run; with the tool's safeguards missing these tests fail
// (or, for the FIFO, hang until the wall-time backstop of run_tool ends them).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fixture.h"
#include "support/run_tool.h"

namespace {

RunResult run_with_race(const std::string& race, const std::string& path,
                        const std::vector<std::string>& args,
                        const std::vector<std::string>& settings = {},
                        const std::string& cpus = {}) {
  RunOptions options;
  options.cpus = cpus;
  options.env = {"LD_PRELOAD=" FSJSON_RACE_PRELOAD, "FSJSON_RACE=" + race,
                 "FSJSON_RACE_PATH=" + path,
                 // The interposer comes before a sanitizer runtime in sanitized builds.
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  options.env.insert(options.env.end(), settings.begin(), settings.end());
  return run_tool(args, options);
}

std::string ctime_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return std::to_string(status.st_ctim.tv_sec);
}

struct FileState {
  std::string ctime;
  std::string mtime;
  std::string size;
};

FileState state_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return {std::to_string(status.st_ctim.tv_sec), std::to_string(status.st_mtim.tv_sec),
          std::to_string(status.st_size)};
}

// The document of a regular file "f" given as the path.
std::string regular_file_document(const FileState& state, const std::string& content) {
  return "3Compact mode\n{\"atime\": 4000000000,\"children\": [],\"content\": " + content +
         ",\"ctime\": " + state.ctime + ",\"group\": " + std::to_string(::getegid()) +
         ",\"inode\": 0,\"mode\": 420,\"mtime\": " + state.mtime +
         ",\"name\": \"f\",\"owner\": " + std::to_string(::geteuid()) +
         ",\"parent\": 0,\"size\": " + state.size + ",\"type\": \"regular\"}\n";
}

struct ContentRace {
  const char* race;
  std::string bytes;
  std::string content;  // what the document must hold under "content"; "bytes": the file's last
  bool state_after;     // size and times are the file's after the run, not before
  bool warned;          // it kept changing: a warning, and null content
};

// Size, times and content come from one state of the file: a file that
// changes while it is read is read once more, and one that changes again
// has null content and a warning; so has one whose bytes a write under way
// changed during the read, with its status unmoved, while one written over
// with the same bytes keeps them. A FIFO swapped in is never opened.
// A file larger than the scan reads itself; one of kPartedFile bytes the
// writer reads in parts on more than one CPU.
constexpr std::size_t kLateFile = 70000;
constexpr std::size_t kPartedFile = std::size_t{1} << 20;

const std::vector<ContentRace> kContentRaces = {
    {"fifo", "hello", "null", false, false},
    {"shrink", std::string(1000, 'x'), "bytes", true, false},
    {"grow", "abc", "bytes", true, false},
    {"grow-always", "abc", "null", true, true},
    {"mid-write", "abc", "null", true, true},
    {"mid-write", std::string(kPartedFile, 'x'), "null", true, true},
    {"rewrite-same", "abc", "bytes", true, false},
};

std::string content_text(const ContentRace& test, const std::string& path) {
  if (test.content != "bytes") return test.content;
  std::string text = "[";
  for (char byte : read_file(path)) text += std::to_string(static_cast<unsigned char>(byte)) + ",";
  text.back() = ']';
  return text;
}

TEST(Races, ContentOfAFileThatChangesUnderTheScan) {
  for (const auto& test : kContentRaces) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(test.race) + ", " + std::to_string(test.bytes.size()) +
                   " bytes, on CPUs '" + cpus + "'");
      TempDir dir;
      std::string file = dir / "f";
      write_file(file, test.bytes);
      set_times(file);
      FileState before = state_of(file);
      RunResult result = run_with_race(test.race, file, {"-c", file}, {}, cpus);
      EXPECT_FALSE(result.timed_out);
      FileState state = test.state_after ? state_of(file) : before;
      EXPECT_EQ(result.out, regular_file_document(state, content_text(test, file)));
      EXPECT_EQ(result.err,
                test.warned ? "fsjson: \"" + file + "\": file changed as we read it\n" : "");
      EXPECT_EQ(result.status, 0);
    }
  }
}

// A file the scan saw as regular that changes before the document reaches
// it: it is still a regular file in the document, its content is read from
// what is there then or is null, and nothing but a regular file is ever
// opened for reading (the interposer reports it otherwise).
TEST(Races, ListedFileThatChangesBetweenTheScanAndTheWrite) {
  std::vector<ContentRace> cases = kContentRaces;
  cases.push_back({"remove-at-open", "hello", "null", false, false});  // the scan's metadata stays
  for (const auto& test : cases) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(test.race) + ", " + std::to_string(test.bytes.size()) +
                   " bytes, on CPUs '" + cpus + "'");
      TempDir dir;
      make_directory(dir / "d");
      // Too large for the scan to read it: the document does, after the
      // scan's own lookup.
      write_file(dir / "d/f", test.bytes + std::string(kLateFile, 'z'));
      set_times(dir / "d/f");
      FileState before = state_of(dir / "d/f");
      RunResult result =
          run_with_race(test.race, dir / "d/f", {"-c", dir / "d"}, {"FSJSON_RACE_AFTER=1"}, cpus);
      EXPECT_FALSE(result.timed_out);
      FileState state = test.state_after ? state_of(dir / "d/f") : before;
      std::string leaf = regular_file_document(state, content_text(test, dir / "d/f"));
      leaf = leaf.substr(leaf.find('{'));
      leaf.replace(leaf.find("\"inode\": 0"), 10, "\"inode\": 1");
      leaf.pop_back();  // the line feed
      EXPECT_NE(result.out.find("\"children\": [" + leaf + "]"), std::string::npos) << result.out;
      EXPECT_EQ(result.err, test.warned
                                ? "fsjson: \"" + (dir / "d/f") + "\": file changed as we read it\n"
                                : "");
      EXPECT_EQ(result.status, 0);
    }
  }
}

// A file larger than the budget for content is read and written a stretch
// at a time, and is not read again once its first bytes are out: one that
// shrinks or grows meanwhile keeps what was read, its size says how much,
// and a warning says it changed; so does one that a write under way tore,
// its status unmoved, which a second read of a file written lately tells.
// Its times are those after the read.
TEST(Races, StreamedFileThatChangesKeepsWhatWasRead) {
  // A budget of 8 MiB: files above 2 MiB are streamed, in stretches of 2 MiB.
  const std::string memory = "FSJSON_RACE_MEMORY=" + std::to_string(std::size_t{128} << 20);
  constexpr std::size_t kSize = std::size_t{5} << 20;
  struct Case {
    const char* race;
    std::size_t kept;  // bytes in the document
  };
  for (const Case& test : {Case{"shrink", kSize / 2}, Case{"grow", kSize},
                           Case{"grow-always", kSize}, Case{"mid-write", kSize}}) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(test.race) + " on CPUs '" + cpus + "'");
      TempDir dir;
      std::string file = dir / "f";
      std::string bytes(kSize, '\0');
      for (std::size_t at = 0; at < kSize; ++at) bytes[at] = static_cast<char>(at * 7 + at / 4099);
      write_file(file, bytes);
      set_times(file);
      RunResult result = run_with_race(test.race, file, {"-c", file}, {memory}, cpus);
      FileState state = state_of(file);
      state.size = std::to_string(test.kept);
      // The torn write had done its first half when the file was read.
      std::string read = std::string(test.race) == "mid-write"
                             ? read_file(file).substr(0, kSize / 2) + bytes.substr(kSize / 2)
                             : read_file(file).substr(0, test.kept);
      std::string content = "[";
      for (char byte : read) content += std::to_string(static_cast<unsigned char>(byte)) + ",";
      content.back() = ']';
      // On more CPUs the parts of a stretch are read at once, some before
      // the torn write began: which ones is not known.
      bool exact = std::string(test.race) != "mid-write" || std::string(cpus) == "0";
      if (exact) {
        EXPECT_EQ(first_mismatch(regular_file_document(state, content), result.out), "");
      }
      EXPECT_EQ(result.err, "fsjson: \"" + file + "\": file changed as we read it\n");
      EXPECT_EQ(result.status, 0);
    }
  }
}

// A streamed file that ends in a hole is looked at past its end, to tell
// whether it grew. Should that read fail for want of memory, the run ends
// with the path and status 1, as at any read; should it fail for the file's
// own reasons, whether it grew cannot be told, and the file is kept as read.
// fsjson-lines reads a file for --tree --content the same way.
TEST(Races, StreamedFileWhoseReadPastItsEndFails) {
  const std::string memory = "FSJSON_RACE_MEMORY=" + std::to_string(std::size_t{128} << 20);
  struct Case {
    const char* tool;
    int error;
    std::string message;  // the line on standard error, after the path
  };
  const std::vector<Case> cases = {
      {FSJSON_BINARY, ENOMEM, "Cannot allocate memory"},
      {FSJSON_BINARY, EIO, ""},
      {FSJSON_LINES_BINARY, ENOMEM, "Cannot allocate memory"},
      {FSJSON_LINES_BINARY, EIO, ""},
  };
  for (const Case& test : cases) {
    for (const char* cpus : {"0", ""}) {
      std::string tool = std::filesystem::path(test.tool).filename();
      SCOPED_TRACE(tool + ", " + std::to_string(test.error) + ", on CPUs '" + cpus + "'");
      TempDir dir;
      std::string file = dir / "f";
      // 3 MiB of data and a hole of 2 MiB: streamed, in stretches of 2 MiB.
      write_file(file, std::string(std::size_t{3} << 20, 'x'));
      ASSERT_EQ(::truncate(file.c_str(), std::size_t{5} << 20), 0);
      set_times(file);
      std::vector<std::string> args = {test.tool, "-c", file};
      if (tool == "fsjson-lines") args = {test.tool, "--tree", file, "--content", "--stable"};
      RunOptions options;
      options.cpus = cpus;
      options.env = {memory, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
      RunResult expected = run_command(args, options);
      options.env.insert(options.env.end(), {"LD_PRELOAD=" FSJSON_RACE_PRELOAD,
                                             "FSJSON_RACE=fail-at-end", "FSJSON_RACE_PATH=" + file,
                                             "FSJSON_RACE_ERRNO=" + std::to_string(test.error)});
      RunResult result = run_command(args, options);
      if (test.message.empty()) {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(first_mismatch(expected.out, result.out), "");
      } else {
        std::string line = tool;
        line += ": \"" + file + "\": " + test.message + "\n";
        EXPECT_EQ(result.err, line);
        EXPECT_EQ(result.status, 1);
      }
    }
  }
}

// A small file is looked up and read by the scan. Swapped for a FIFO, or
// a link to one, between the lookup and the open for reading, it still
// gives what was looked up, and the FIFO is never opened.
TEST(Races, SmallFileSwappedBetweenItsLookupAndItsRead) {
  for (const char* race : {"fifo", "link"}) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::string(race) + " on CPUs '" + cpus + "'");
      TempDir dir;
      make_directory(dir / "d");
      ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
      write_file(dir / "d/f", "hello");
      RunResult result =
          run_with_race(race, dir / "d/f", {"-c", dir / "d"},
                        {"FSJSON_RACE_AT_READ=1", "FSJSON_RACE_TARGET=" + (dir / "fifo")}, cpus);
      EXPECT_FALSE(result.timed_out);
      EXPECT_NE(result.out.find("\"content\": [104,101,108,108,111],"), std::string::npos)
          << result.out;
      EXPECT_NE(result.out.find("\"size\": 5,\"type\": \"regular\"}]"), std::string::npos)
          << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
  }
}

// A listed regular file swapped for a symbolic link just before it is
// opened: a FIFO or a device behind the link is never opened; another file
// gives its own content with its own metadata, never a mix of the two.
TEST(Races, ListedFileSwappedForALinkBeforeTheOpen) {
  TempDir dir;
  make_directory(dir / "d");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
  write_file(dir / "other", "other bytes", 0600);
  set_times(dir / "other", 1100000000, kAtime);
  std::string other_ctime = ctime_of(dir / "other");
  struct Case {
    const char* target;
    std::string members;  // from "content" to "type" in the document
  };
  const std::vector<Case> cases = {
      {"fifo", "\"content\": null,\"ctime\": #,\"group\": " + std::to_string(::getegid()) +
                   ",\"inode\": 1,\"mode\": 420,\"mtime\": 1000000000,\"name\": \"f\","},
      {"zero", "\"content\": null,\"ctime\": #,\"group\": " + std::to_string(::getegid()) +
                   ",\"inode\": 1,\"mode\": 420,\"mtime\": 1000000000,\"name\": \"f\","},
      {"other", "\"content\": [111,116,104,101,114,32,98,121,116,101,115],\"ctime\": " +
                    other_ctime + ",\"group\": " + std::to_string(::getegid()) +
                    ",\"inode\": 1,\"mode\": 384,\"mtime\": 1100000000,\"name\": \"f\","},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.target);
    write_file(dir / "d/f", std::string(kLateFile, 'h'));
    set_times(dir / "d/f");
    std::string members = test.members;
    if (members.find('#') != std::string::npos) {
      members.replace(members.find('#'), 1, ctime_of(dir / "d/f"));
    }
    RunResult result =
        run_with_race("link", dir / "d/f", {"-c", dir / "d"},
                      {"FSJSON_RACE_AFTER=1", "FSJSON_RACE_TARGET=" + (dir / test.target)});
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.out.find(members), std::string::npos) << result.out;
    std::string size = test.target == std::string("other") ? "11" : std::to_string(kLateFile);
    EXPECT_NE(result.out.find("\"size\": " + size + ",\"type\": \"regular\"}]"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(::unlink((dir / "d/f").c_str()), 0);
  }
}

// Running out of descriptors or memory is not the file's doing: the run
// ends with the path and status 1 rather than passing null content off as
// the file's. A file that refuses to be read for its own reasons gets null
// and a line that says so; the run succeeds.
TEST(Races, OpenFailuresOfTheProcessEndTheRun) {
  struct Case {
    int error;
    std::string message;
    bool ends_the_run;
  };
  const std::vector<Case> cases = {
      {EMFILE, "Too many open files", true},
      {ENFILE, "Too many open files in system", true},
      {ENOMEM, "Cannot allocate memory", true},
      {EACCES, "Permission denied, content not read", false},
      {EIO, "Input/output error, content not read", false},
  };
  for (const auto& test : cases) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE(std::to_string(test.error) + " on CPUs '" + cpus + "'");
      TempDir dir;
      make_directory(dir / "d");
      write_file(dir / "d/f", "hello");
      RunResult result = run_with_race("fail", dir / "d/f", {"-c", dir / "d"},
                                       {"FSJSON_RACE_ERRNO=" + std::to_string(test.error)}, cpus);
      EXPECT_EQ(result.err, "fsjson: \"" + (dir / "d/f") + "\": " + test.message + "\n");
      if (test.ends_the_run) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.find("\"name\": \"f\""), std::string::npos) << result.out;
      } else {
        EXPECT_NE(result.out.find("\"content\": null,"), std::string::npos) << result.out;
        EXPECT_EQ(result.status, 0);
      }
    }
  }
}

// A directory that goes away, or becomes a file, after its parent's listing
// named it and before its own listing is read: an object removed meanwhile,
// not an error. Through a link the status query comes first; a directory
// the listing reports as one is opened straight away.
TEST(Races, DirectoryChangedBeforeItsListing) {
  const std::string gone =
      "{\"atime\": 0,\"children\": [],\"content\": null,\"ctime\": 0,\"group\": 0,"
      "\"inode\": 1,\"mode\": 0,\"mtime\": 0,\"name\": \"s\",\"owner\": 0,\"parent\": 0,"
      "\"size\": 0,\"type\": \"not_found\"}";
  struct Case {
    const char* what;
    bool through_link;
    const char* race;
    std::string node;  // the document of the entry "s", or a part of it
  };
  const std::vector<Case> cases = {
      {"directory removed", false, "remove-at-open", gone},
      {"link to a directory removed after its status query", true, "remove-at-open", gone},
      {"directory replaced by a file", false, "file",
       "\"children\": [],\"content\": [110,101,119],"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    make_directory(dir / "d");
    if (test.through_link) {
      make_directory(dir / "t");
      make_symlink("../t", dir / "d/s");
    } else {
      make_directory(dir / "d/s");
    }
    RunResult result = run_with_race(test.race, dir / "d/s", {"-c", dir / "d"});
    EXPECT_NE(result.out.find(test.node), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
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

// A directory removed once it was opened lists nothing more: it is written
// as a directory, with the metadata of its descriptor and the entries read
// before (none here), not as an error.
TEST(Races, DirectoryRemovedWhileItIsListed) {
  for (const char* cpus : {"0", ""}) {
    SCOPED_TRACE(std::string("CPUs '") + cpus + "'");
    TempDir dir;
    make_directory(dir / "d");
    make_directory(dir / "d/s");
    write_file(dir / "d/s/f", "x");
    RunResult result = run_with_race("listing-gone", dir / "d/s", {"-c", dir / "d"}, {}, cpus);
    EXPECT_NE(result.out.find("{\"atime\": "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"children\": [],\"content\": null,"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\"name\": \"s\","), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\"name\": \"f\""), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// A directory reached again after its descriptor was closed must be the one
// the scan listed: swapped for a link to a look-alike meanwhile, it is a
// directory that has gone, and nothing of the look-alike is written. The
// chain below the root is deeper than the descriptors the run keeps, so the
// root is reached again by its name.
TEST(Races, DirectoryReachedAgainIsNoLongerTheOneListed) {
  for (const char* cpus : {"0", ""}) {
    SCOPED_TRACE(std::string("CPUs '") + cpus + "'");
    TempDir dir;
    std::string root = dir / "r";
    make_directory(root);
    write_file(root + "/f", std::string(kLateFile, 'h'));  // read after the scan
    std::string path = root;
    for (int level = 0; level < 300; ++level) {
      path += "/d";
      make_directory(path);
    }
    make_directory(dir / "lookalike");
    write_file(dir / "lookalike/f", "other", 0600);
    make_directory(dir / "lookalike/d");
    RunOptions options;
    options.cpus = cpus;
    options.env = {std::string("LD_PRELOAD=") + FSJSON_RACE_PRELOAD, "FSJSON_RACE=link-at-reopen",
                   "FSJSON_RACE_PATH=" + root, "FSJSON_RACE_TARGET=" + (dir / "lookalike"),
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    RunResult result = run_command(
        {"sh", "-c", "ulimit -n 256 && exec \"$@\"", "sh", FSJSON_BINARY, "-c", root}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::is_symlink(root));
    // "other" and its mode are the look-alike's: neither is written.
    EXPECT_EQ(result.out.find("[111,116,104,101,114]"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\"mode\": 384,"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("[104,104,104"), std::string::npos) << result.out;
  }
}

// An allocation that fails on a worker thread ends the run with a message
// and status 1, never an abort; the document is cut short. Under a wrapper
// such as valgrind, threads take turns and the writer may read every file
// itself before a worker runs: then the run succeeds, whole.
TEST(Races, AllocationFailureOnAWorkerEndsTheRun) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one CPU: no workers";
  TempDir dir;
  make_directory(dir / "d");
  for (int file = 0; file < 200; ++file) {
    write_file(dir / ("d/f" + std::to_string(file)), std::string(50000, 'x'));
    set_times(dir / ("d/f" + std::to_string(file)));
  }
  set_times(dir / "d");
  RunResult result =
      run_with_race("bad-alloc", "", {"-c", dir / "d"}, {"FSJSON_RACE_BYTES=100000"});
  EXPECT_EQ(result.signal, 0);
  bool wrapped = std::getenv("FSJSON_TEST_WRAPPER") != nullptr;
  if (result.status == 0 && wrapped) {
    EXPECT_EQ(result.out, run_tool({"-c", dir / "d"}).out);
    return;
  }
  EXPECT_EQ(result.status, 1);
  bool named = result.err.starts_with("fsjson: \"" + (dir / "d/f")) &&
               result.err.ends_with("\": Cannot allocate memory\n");
  EXPECT_TRUE(named || result.err == "fsjson: out of memory\n") << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

}  // namespace
