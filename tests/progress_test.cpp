// The progress line: its text, when it is drawn and erased, and end to end
// that fsjson-restore and fsjson-lines show it on a terminal (a
// pseudo-terminal made by script(1)) and nothing changes for a pipe or a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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
    line.program = "p";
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
  progress_advance(line, 5000, start + milliseconds(1250));
  EXPECT_EQ(drain(ends[0]), "\rp: read 5.0 kB, 4.0 kB/s\x1b[K");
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

TEST(ProgressLine, ShownOnATerminal) {
  TempDir dir;
  make_document(dir);
  for (const Program& program : programs(dir)) {
    SCOPED_TRACE(program.what);
    ::unlink((dir / "copy").c_str());
    std::string inner = slow_feed(dir / "doc.json") + " | " + program.command;
    // script runs the command on a new pseudo-terminal and copies what
    // reaches it; the line is drawn in the pause and erased at the end.
    RunResult result = run_command({"script", "-q", "-e", "-c", inner, "/dev/null"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // As in "\rfsjson-lines: read 165.5 kB, 109.7 kB/s\x1b[K".
    std::size_t line = result.out.find("\r" + program.program + ": read ");
    ASSERT_NE(line, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("B/s\x1b[K", line), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\x1b[K\r\x1b[K")) << result.out;
  }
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

}  // namespace
