// The progress line: its text, when it is drawn and erased, its time left on
// a steady run, and end to end that a pipeline on a terminal (a
// pseudo-terminal made by script(1)) shows one line and nothing changes for
// a pipe or a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "progress/progress_line.h"
#include "support/fixture.h"
#include "support/run_tool.h"

namespace {

using std::chrono::milliseconds;

TEST(ProgressLine, Text) {
  struct Case {
    const char* what;
    ProgressUnit unit;
    std::uint64_t done;
    std::uint64_t total;
    bool estimate;
    double elapsed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing yet", ProgressUnit::bytes, 0, 0, false, 0, "p: read 0 B"},
      {"bytes of a total", ProgressUnit::bytes, 1200000000, 3400000000, false, 2,
       "p: read 1.2 GB of 3.4 GB (35%), 600.0 MB/s, 4 s left"},
      {"no total, no time left", ProgressUnit::bytes, 512000, 0, false, 1,
       "p: read 512.0 kB, 512.0 kB/s"},
      {"an estimate", ProgressUnit::bytes, 999, 10000, true, 1,
       "p: read 999 B of about 10.0 kB (9%), 999 B/s, 9 s left"},
      {"past the estimate", ProgressUnit::bytes, 20000, 10000, true, 1,
       "p: read 20.0 kB of about 10.0 kB (100%), 20.0 kB/s"},
      {"minutes left", ProgressUnit::bytes, 1000, 201000, false, 1,
       "p: read 1.0 kB of 201.0 kB (0%), 1.0 kB/s, 3 min 20 s left"},
      {"hours left", ProgressUnit::bytes, 1, 3901, false, 1,
       "p: read 1 B of 3.9 kB (0%), 1 B/s, 1 h 5 min left"},
      {"objects", ProgressUnit::objects, 120000, 0, false, 2.4, "p: read 120000 objects, 50000/s"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ProgressLine line;
    line.program = std::string(1, 'p');  // assigning "p" trips a false -Wrestrict of GCC 12
    line.unit = test.unit;
    line.done = test.done;
    line.total = test.total;
    line.estimate = test.estimate;
    EXPECT_EQ(progress_text(line, test.elapsed), test.expected);
  }
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Nothing in the first second, then at most four lines a second, each
// rewriting the one before; erased only when one is shown.
TEST(ProgressLine, DrawnAfterASecondRewrittenInPlaceAndErased) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  auto start = ProgressClock::now();
  ProgressLine line = make_progress_line(ends[1], "p", start);
  EXPECT_EQ(line.fd, -1) << "a pipe is no terminal";
  line.fd = ends[1];
  progress_advance(line, 1000, start + milliseconds(999));
  progress_erase(line);
  EXPECT_EQ(drain(ends[0]), "");
  progress_advance(line, 2000, start + milliseconds(1000));
  progress_advance(line, 3000, start + milliseconds(1249));
  EXPECT_EQ(drain(ends[0]), "\rp: read 2.0 kB, 2.0 kB/s\x1b[K");
  // The average is now 4.0 kB/s; the smoothed rate moves towards it.
  progress_advance(line, 5000, start + milliseconds(1250));
  EXPECT_EQ(drain(ends[0]), "\rp: read 5.0 kB, 2.0 kB/s\x1b[K");
  progress_erase(line);
  progress_erase(line);
  EXPECT_EQ(drain(ends[0]), "\r\x1b[K");
  progress_phase(line, "wrote", ProgressUnit::bytes, 100000, true, start + milliseconds(2000));
  progress_advance(line, 50000, start + milliseconds(3000));
  EXPECT_EQ(drain(ends[0]),
            "\rp: wrote 50.0 kB of about 100.0 kB (50%), 50.0 kB/s, 1 s left\x1b[K");
  ::close(ends[0]);
  ::close(ends[1]);
}

// Seconds left as a line says them ("3 min 20 s left"), or -1.
double seconds_left(const std::string& text) {
  static const std::regex kLeft(R"re(, (?:(\d+) h )?(?:(\d+) min ?)?(?:(\d+) s)? left)re");
  std::smatch match;
  if (!std::regex_search(text, match, kLeft)) return -1;
  double seconds = 0;
  if (match[1].matched) seconds += 3600 * std::stod(match[1]);
  if (match[2].matched) seconds += 60 * std::stod(match[2]);
  if (match[3].matched) seconds += std::stod(match[3]);
  return seconds;
}

// A steady run of ten minutes at 1 MB/s whose bytes come 4 MB at a time,
// every four seconds: from the tenth second on, the time left shown falls
// with the clock and never jumps by a minute from one line to the next.
TEST(ProgressLine, TimeLeftSteadyWhenInputComesInBursts) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  auto start = ProgressClock::now();
  ProgressLine line = make_progress_line(ends[1], "p", start);
  line.fd = ends[1];
  progress_phase(line, "read", ProgressUnit::bytes, 600000000, false, start);
  double before = -1;
  double largest_jump = 0;
  for (int step = 1; step < 2300; ++step) {
    auto now = start + milliseconds(250 * step);
    std::uint64_t done = static_cast<std::uint64_t>(step / 16) * 4000000;
    progress_advance(line, done, now);
    std::string drawn = drain(ends[0]);
    if (step < 40 || drawn.empty()) continue;
    double left = seconds_left(drawn);
    ASSERT_GE(left, 0) << drawn;
    if (before >= 0) largest_jump = std::max(largest_jump, std::abs(left - before));
    before = left;
  }
  EXPECT_LT(largest_jump, 60);
  EXPECT_NEAR(line.rate, 1e6, 0.05e6);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A reader shows its line for a document in a file, never for one that
// comes through a pipe or a socket.
TEST(ProgressLine, ReaderShowsNoneForAPipe) {
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  int shown = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(shown, 0);
  TempDir dir;
  write_file(dir / "doc", std::string(1234, 'x'));
  int file = ::open((dir / "doc").c_str(), O_RDONLY);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ProgressLine from_file = make_reader_progress_line(shown, "p", file);
  EXPECT_EQ(from_file.fd, shown);
  EXPECT_EQ(from_file.total, 1234u);
  EXPECT_EQ(from_file.verb, "read");
  EXPECT_EQ(make_reader_progress_line(shown, "p", ends[0]).fd, -1);
  EXPECT_EQ(make_reader_progress_line(shown, "p", sockets[0]).fd, -1);
  for (int fd : {terminal, shown, file, ends[0], ends[1], sockets[0], sockets[1]}) ::close(fd);
}

TEST(ProgressLine, SizeOfARegularFileOnly) {
  TempDir dir;
  write_file(dir / "doc", std::string(1234, 'x'));
  int file = ::open((dir / "doc").c_str(), O_RDONLY);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(readable_size(file), 1234u);
  EXPECT_EQ(readable_size(ends[0]), 0u);
  ::close(file);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A document of a few megabytes fed through a pipe with a pause of more
// than a second after its first part.
std::string slow_feed(const std::string& document) {
  return "{ head -c 100000 '" + document + "'; sleep 1.5; tail -c +100001 '" + document + "'; }";
}

struct Program {
  const char* what;
  std::string command;  // reads standard input; its standard output goes nowhere
  std::string program;
};

std::vector<Program> programs(const TempDir& dir) {
  return {
      {"fsjson-restore", std::string(FSJSON_RESTORE_BINARY) + " - '" + (dir / "copy") + "'",
       "fsjson-restore"},
      {"fsjson-lines", std::string(FSJSON_LINES_BINARY) + " >/dev/null", "fsjson-lines"},
  };
}

void make_document(const TempDir& dir) {
  make_directory(dir / "tree");
  std::string content(1 << 20, 'x');
  for (int i = 0; i < 3; ++i) write_file(dir / ("tree/f" + std::to_string(i)), content);
  write_file(dir / "doc.json", "");
  RunOptions to_file;
  to_file.stdout_path = dir / "doc.json";
  ASSERT_EQ(run_tool({"-c", dir / "tree"}, to_file).status, 0);
}

// fsjson and a reader in one pipeline on one terminal (a pseudo-terminal
// made by script(1)): fsjson's line shows while the pipe between them
// pauses, the reader's never does, and the reader succeeds.
TEST(ProgressLine, OneLineInAPipeline) {
  TempDir dir;
  make_directory(dir / "tree");
  for (int i = 0; i < 3; ++i)
    write_file(dir / ("tree/f" + std::to_string(i)), std::string(1 << 20, 'x'));
  // dd takes exactly its block from the pipe, so the reader gets every byte.
  std::string pause = "{ dd bs=100000 count=1 iflag=fullblock status=none; sleep 1.5; cat; }";
  std::vector<Program> readers = {
      {"fsjson-restore", std::string(FSJSON_RESTORE_BINARY) + " - '" + (dir / "copy") + "'",
       "fsjson-restore"},
      {"fsjson-lines", std::string(FSJSON_LINES_BINARY) + " >/dev/null", "fsjson-lines"},
  };
  for (const Program& reader : readers) {
    SCOPED_TRACE(reader.what);
    std::string inner = std::string("set -o pipefail; ") + FSJSON_BINARY;
    inner += " -c '" + (dir / "tree") + "' | " + pause + " | " + reader.command;
    // script(1) runs the command with $SHELL, which may be a shell without pipefail.
    RunResult result =
        run_command({"env", "SHELL=/bin/bash", "script", "-q", "-e", "-c", inner, "/dev/null"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\rfsjson: wrote "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(reader.program + ": "), std::string::npos) << result.out;
  }
  EXPECT_EQ(read_file(dir / "copy/f2"), std::string(1 << 20, 'x'));
}

TEST(ProgressLine, NothingForAPipeOrAFile) {
  TempDir dir;
  make_document(dir);
  for (const Program& program : programs(dir)) {
    SCOPED_TRACE(program.what);
    ::unlink((dir / "copy").c_str());
    RunResult result =
        run_command({"bash", "-c", slow_feed(dir / "doc.json") + " | " + program.command});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

// fsjson on a terminal: writing a document whose reader pauses, it shows
// the bytes written against the size the scan predicts, and erases the line
// at the end; to a file, standard error gets nothing.
TEST(ProgressLine, FsjsonShowsTheDocumentWrittenOnATerminal) {
  TempDir dir;
  make_directory(dir / "tree");
  for (int i = 0; i < 3; ++i)
    write_file(dir / ("tree/f" + std::to_string(i)), std::string(1 << 20, 'x'));
  std::string slow_reader = "{ head -c 100000 >/dev/null; sleep 1.5; cat >/dev/null; }";
  std::string inner = std::string(FSJSON_BINARY) + " -c '" + (dir / "tree") + "' | " + slow_reader;
  RunResult result = run_command({"script", "-q", "-e", "-c", inner, "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::size_t line = result.out.find("\rfsjson: wrote ");
  ASSERT_NE(line, std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" of about ", line), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\x1b[K\r\x1b[K")) << result.out;
  RunResult piped = run_command(
      {"bash", "-c", std::string(FSJSON_BINARY) + " -c '" + (dir / "tree") + "' | " + slow_reader});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

// fsjson-lines --tree on a terminal, its lines to a reader that pauses:
// it shows the lines written, and erases the line at the end.
TEST(ProgressLine, TreeLinesShowTheirOwnOnATerminal) {
  TempDir dir;
  make_directory(dir / "tree");
  // Lines of a few megabytes, more than goes out at once.
  const std::string stem(60, 'n');
  for (int i = 0; i < 8000; ++i) write_file(dir / ("tree/" + stem + std::to_string(i)), "x");
  std::string slow_reader = "{ head -c 100000 >/dev/null; sleep 1.5; cat >/dev/null; }";
  std::string inner =
      std::string(FSJSON_LINES_BINARY) + " --tree '" + (dir / "tree") + "' | " + slow_reader;
  RunResult result =
      run_command({"env", "SHELL=/bin/bash", "script", "-q", "-e", "-c", inner, "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\rfsjson-lines: wrote "), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\x1b[K\r\x1b[K")) << result.out;
}

}  // namespace
