// Runs that are stopped part way: by SIGINT, SIGTERM or SIGHUP, by a
// standard error nobody reads any more (the list of skipped nodes cannot be
// written), or by a refused document under few descriptors. Each removes what
// it built and leaves nothing beside the destination; a signal ends it with
// 128 + the signal's number. The interposer raises the signal at an exact
// point of the build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/node_text.h"
#include "support/run_tool.h"

extern char** environ;

namespace {

// A directory "a" with a file in it, then a file whose content runs over
// several reads of the document, then one more file.
std::string long_document() {
  std::string content = "[0";
  for (int i = 1; i < 600000; ++i) content += ",200";
  content += "]";
  return directory_text("root", directory_text("a", file_text("f", "[1]")) + "," +
                                    file_text("big", content) + "," + file_text("z", "[2]"));
}

struct Stop {
  int signal;
  int status;
};

TEST(RestoreInterrupted, BySignalLeavesNothing) {
  TempDir dir;
  write_file(dir / "doc.json", long_document());
  for (Stop stop : {Stop{SIGTERM, 143}, Stop{SIGINT, 130}, Stop{SIGHUP, 129}}) {
    SCOPED_TRACE(stop.signal);
    make_directory(dir / "parent");
    RunOptions options;
    // The third directory made is "a": the staging directory and the root come first.
    options.env = {std::string("LD_PRELOAD=") + FSJSON_RESTORE_PRELOAD,
                   "FSJSON_RAISE=" + std::to_string(stop.signal), "FSJSON_RAISE_AT=3",
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    RunResult result = run_restore({dir / "doc.json", dir / "parent/dest"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, stop.status);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "parent"));
    std::filesystem::remove_all(dir / "parent");
  }
}

// Runs fsjson-restore with standard error a pipe whose reading end is
// already closed; returns the exit status.
int run_with_closed_standard_error(const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  ::close(pipe_ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words{FSJSON_RESTORE_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RestoreInterrupted, ByAClosedStandardErrorLeavesNothing) {
  TempDir dir;
  NodeText socket;
  socket.name = "\"s\"";
  socket.type = "\"socket\"";
  socket.content = "null";
  write_file(dir / "doc.json", directory_text("root", node_text(socket) + "," + long_document()));
  make_directory(dir / "parent");
  EXPECT_EQ(run_with_closed_standard_error({dir / "doc.json", dir / "parent/dest"}), 128 + SIGPIPE);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "parent"));
}

// 4096 directories "d" one in another, each but the deepest with a file "f"
// of one byte, its level; with `refused`, a node the reader refuses at level
// 4000.
std::string deep_document(const std::string& refused) {
  std::string down;
  std::vector<std::string> ends;
  for (int level = 1; level <= 4096; ++level) {
    std::string children = level == 4000 ? refused : "";
    std::string byte = std::to_string(level % 256);
    if (level < 4096) children += file_text("f", "[" + byte + "]") + ",";
    children += "@";
    std::string around = directory_text("d", children);
    down += around.substr(0, around.find('@'));
    ends.push_back(around.substr(around.find('@') + 1));
  }
  for (; !ends.empty(); ends.pop_back()) down += ends.back();
  return down;
}

// Every level restored, each file with its byte.
void expect_deep_tree(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  int level = 1;
  for (; fd >= 0 && level < 4096; ++level) {
    int file = ::openat(fd, "f", O_RDONLY);
    unsigned char byte = 0;
    EXPECT_EQ(::read(file, &byte, 1), 1) << level;
    EXPECT_EQ(byte, level % 256) << level;
    ::close(file);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  EXPECT_EQ(level, 4096);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// However few descriptors are left: a run either restores the whole tree,
// refuses the document as such, or, with fewer than it needs, is refused
// before it makes anything, the line telling how many it needs. That is
// seven besides the standard three (six for a document on standard input),
// and standard descriptors that are closed count as open. Nothing else is
// left beside the destination, at any depth the error comes at.
TEST(RestoreInterrupted, UnderFewDescriptorsLeavesNothing) {
  TempDir dir;
  write_file(dir / "whole.json", deep_document(""));
  std::string refused = deep_document(R"({"atime": 1,"bogus": 1},)");
  write_file(dir / "refused.json", refused);
  std::string refusal = "fsjson-restore: byte offset " +
                        std::to_string(refused.find("\"bogus\"") + 7) +
                        ": expected a member of a node, found \"bogus\"\n";
  struct Document {
    const char* file;
    std::string err;  // when the run goes ahead
    bool closed_too;  // also run with standard descriptors closed
  };
  struct Way {
    const char* what;
    bool named;           // the document named, or on standard input
    const char* streams;  // shell redirections that close standard descriptors
    int needed;
  };
  const std::vector<Way> ways = {
      {"named", true, "", 7},
      {"named, standard input closed", true, "0<&-", 7},
      {"named, standard input and output closed", true, "0<&- 1>&-", 7},
      {"on standard input", false, "", 6},
      {"on standard input, standard output closed", false, "1>&-", 6},
  };
  for (const Document& document :
       {Document{"whole.json", "", true}, Document{"refused.json", refusal, false}}) {
    for (const Way& way : ways) {
      if (*way.streams != '\0' && !document.closed_too) continue;
      int fewest = 3 + way.needed;
      for (int limit : {5, fewest - 1, fewest, 64}) {
        SCOPED_TRACE(std::string(document.file) + ", " + way.what + ", ulimit -n " +
                     std::to_string(limit));
        make_directory(dir / "parent");
        // Only the standard streams are open, whatever the test inherited.
        std::string close_others =
            "for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done; ";
        std::string run = close_others;
        run += "ulimit -n " + std::to_string(limit);
        run += way.named ? " && exec \"$0\" \"$1\" \"$2\" " : " && exec \"$0\" - \"$2\" < \"$1\" ";
        run += way.streams;
        RunResult result = run_command(
            {"bash", "-c", run, FSJSON_RESTORE_BINARY, dir / document.file, dir / "parent/dest"});
        if (limit < fewest) {
          EXPECT_EQ(result.err, "fsjson-restore: too few file descriptors to restore a tree: " +
                                    std::to_string(limit - 3) + " free of " +
                                    std::to_string(limit) + " (ulimit -n), a run needs " +
                                    std::to_string(way.needed) + "\n");
          EXPECT_EQ(result.status, 1);
          EXPECT_TRUE(std::filesystem::is_empty(dir / "parent"));
        } else if (document.err.empty()) {
          EXPECT_EQ(result.err, "");
          EXPECT_EQ(result.status, 0);
          EXPECT_EQ(std::vector<std::filesystem::path>(
                        std::filesystem::directory_iterator(dir / "parent"), {}),
                    std::vector<std::filesystem::path>{dir / "parent/dest"});
          expect_deep_tree(dir / "parent/dest");
        } else {
          EXPECT_EQ(result.err, document.err);
          EXPECT_EQ(result.status, 1);
          EXPECT_TRUE(std::filesystem::is_empty(dir / "parent"));
        }
        std::filesystem::remove_all(dir / "parent");
      }
    }
  }
}

}  // namespace
