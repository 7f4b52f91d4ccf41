#pragma once

#include <string>
#include <vector>

struct RunResult {
  std::string out;  // standard output (both streams when merged)
  std::string err;
  int status = -1;         // exit status, or -1 when killed by a signal
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // ended at the wall-time backstop
};

struct RunOptions {
  bool as_nobody = false;      // drop to uid/gid 65534 through setpriv
  bool merge_streams = false;  // standard error into the same file as standard output
  std::string stdout_path;     // write standard output here instead of capturing it
  std::string stdin_path;      // read standard input from here instead of /dev/null
  std::string working_directory;
  std::vector<std::string> env;  // NAME=value settings added to the environment
  std::string cpus;              // a CPU list for taskset (as "0"), to run on those only
  // Limits that end a run gone wrong but never one that is only slow because
  // the machine is busy (or the run is under a sanitizer or valgrind): the
  // CPU time each process of the run may use, and wall time only as a
  // backstop against one that waits forever. A run ended by either fails
  // the test, saying which. The CTest timeout of each test lies above both.
  int cpu_seconds = 300;
  int timeout_seconds = 600;
};

// Runs the built fsjson with exactly these arguments after the program name,
// standard input from /dev/null. When FSJSON_TEST_WRAPPER is set (for
// example to "valgrind --error-exitcode=99 -q"), its words go before the binary.
// With `as_nobody` it runs a copy of the binary in a world-readable temporary
// folder, removed afterwards, so where the checkout lives does not matter.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the built fsjson-restore the same way.
RunResult run_restore(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the built fsjson-lines the same way.
RunResult run_lines(const std::vector<std::string>& args, const RunOptions& options = {});

// What ends a usage error of fsjson-lines --tree: --help's synopsis of it.
inline constexpr const char* kLinesTreeUsage =
    "; usage: fsjson-lines --tree PATH [--content|--no-digest] [--stable] [--relative] "
    "[--physical] [--keep-going] [--one-file-system] [--exclude PATTERN]... [--reuse OLD]\n";

// Runs an arbitrary command (argv[0] looked up on PATH) the same way.
RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options = {});
