#include "support/run_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fixture.h"

namespace {

// mkstemp rewrites the X's in place and creates the file, so the child can later open it by name
// without O_CREAT.
std::string temp_file() {
  std::string name = "/tmp/fsjson-run-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return name;
}

// The CPU time limit of the child and what it starts: past it the kernel
// sends SIGXCPU, and SIGKILL a little later to a process that ignores it.
void limit_cpu_time(int seconds) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  auto wanted = static_cast<rlim_t>(seconds);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted + 10) limit.rlim_max = wanted + 10;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> full;
  if (options.as_nobody) {
    full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  if (!options.cpus.empty()) {
    full.emplace_back("taskset");
    full.emplace_back("-c");
    full.push_back(options.cpus);
  }
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> pointers;
  pointers.reserve(full.size() + 1);
  for (std::string& arg : full) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  std::string out_path = options.stdout_path.empty() ? temp_file() : options.stdout_path;
  std::string err_path = temp_file();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that the backstop ends a pipeline's every part.
    ::setpgid(0, 0);
    limit_cpu_time(options.cpu_seconds);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
      ::_exit(126);
    }
    int in =
        ::open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err = options.merge_streams ? out : ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only the standard streams: the tool counts what it may open from there.
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    for (const std::string& setting : options.env) ::putenv(const_cast<char*>(setting.c_str()));
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  RunResult result;
  int wait_status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  if (result.timed_out) {
    ADD_FAILURE() << argv[0] << " still ran after " << options.timeout_seconds
                  << " s of wall time, and was killed";
  } else if (result.signal == SIGXCPU) {
    ADD_FAILURE() << argv[0] << " used more than " << options.cpu_seconds
                  << " s of CPU time, and was killed";
  }
  if (options.stdout_path.empty()) {
    result.out = read_file(out_path);
    ::unlink(out_path.c_str());
  }
  result.err = read_file(err_path);
  ::unlink(err_path.c_str());
  return result;
}

namespace {

RunResult run_binary(const char* binary_path, const std::vector<std::string>& args,
                     const RunOptions& options) {
  // The unprivileged user may not be able to reach the build folder (a clone
  // in a private folder), and a wrapper such as valgrind must read the binary,
  // not only execute it: that user runs a copy in a folder of its own.
  std::optional<TempDir> copy_folder;
  std::string binary = binary_path;
  if (options.as_nobody) {
    copy_folder.emplace();
    binary = *copy_folder / std::filesystem::path(binary_path).filename().native();
    std::filesystem::copy_file(binary_path, binary);
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
  }
  std::vector<std::string> argv;
  // The wrapper is split at white space with no regard for quotes: "valgrind -q" gives two
  // arguments ahead of the binary.
  if (const char* wrapper = std::getenv("FSJSON_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, options);
}

}  // namespace

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
  return run_binary(FSJSON_BINARY, args, options);
}

RunResult run_restore(const std::vector<std::string>& args, const RunOptions& options) {
  return run_binary(FSJSON_RESTORE_BINARY, args, options);
}

RunResult run_lines(const std::vector<std::string>& args, const RunOptions& options) {
  return run_binary(FSJSON_LINES_BINARY, args, options);
}
