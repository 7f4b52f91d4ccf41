// Runs that are stopped part way: by SIGINT, SIGTERM or SIGHUP, or by a
// standard error nobody reads any more (the list of skipped nodes cannot be
// written). Each removes what it built and leaves nothing beside the
// destination; a signal ends it with 128 + the signal's number. The
// interposer raises the signal at an exact point of the build.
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

}  // namespace
