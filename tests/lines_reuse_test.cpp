// fsjson-lines --tree --physical --reuse OLD end to end: a file whose line
// in OLD proves it unchanged is not read, every other one is, and the lines
// are those of a run without OLD, byte for byte, on one CPU and all; a file
// rewritten in place after OLD's run read it, within the same clock tick,
// is read again; an OLD that cannot be used ends the run with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/json_reader.h"
#include "support/run_tool.h"

namespace {

const std::string kPreload = std::string("LD_PRELOAD=") + FSJSON_RACE_PRELOAD;
const std::string kAsan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";

// Each line by its path (the root's is its name).
std::map<std::string, JsonValue> lines_by_path(const std::string& text) {
  std::map<std::string, JsonValue> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::optional<JsonValue> value = read_json(line);
    if (!value) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    const auto& object = std::get<JsonObject>(value->value);
    lines[std::get<std::string>(object.at("path").value)] = *value;
  }
  return lines;
}

const JsonValue& member(const JsonValue& line, const std::string& key) {
  static const JsonValue missing;
  const auto& object = std::get<JsonObject>(line.value);
  auto found = object.find(key);
  return found == object.end() ? missing : found->second;
}

std::int64_t number_of(const JsonValue& line, const std::string& key) {
  return std::get<std::int64_t>(member(line, key).value);
}

// The regular files of the tree at `root` a run opened for reading, as the
// interposer reports them (OLD is read too).
std::set<std::string> files_read(const std::string& err, const std::string& root) {
  std::set<std::string> read;
  std::istringstream in(err);
  const std::string tag = "race: read ";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(tag)) continue;
    std::string path = line.substr(tag.size());
    if (path == root || path.starts_with(root + "/")) read.insert(path);
  }
  return read;
}

std::string sha256_of(const std::string& path) {
  RunResult sum = run_command({"sha256sum", path});
  return sum.out.substr(0, 64);
}

// Writes the file over in place, each byte plus one, and puts its
// modification time back: its size and mtime are as they were, its ctime
// moves, until it is another than `ctime` (the write may land in the tick
// of the one before it).
void rewrite_in_place(const std::string& path, const timespec& ctime) {
  for (;;) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = read_file(path);
    for (char& byte : bytes) byte = static_cast<char>(static_cast<unsigned char>(byte) + 1);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (after.st_ctim.tv_sec != ctime.tv_sec || after.st_ctim.tv_nsec != ctime.tv_nsec) return;
  }
}

timespec ctime_in(const JsonValue& line) {
  return {static_cast<time_t>(number_of(line, "ctime")), number_of(line, "ctime_ns")};
}

// Runs fsjson-lines on `cpus` with the interposer reporting each file read
// and CLOCK_REALTIME at `clock`.
RunResult run_reported(const std::vector<std::string>& args, const std::string& cpus,
                       std::int64_t clock) {
  RunOptions options;
  options.cpus = cpus;
  options.env = {kPreload, kAsan, "FSJSON_RACE=report-reads",
                 "FSJSON_RACE_CLOCK=" + std::to_string(clock)};
  return run_lines(args, options);
}

}  // namespace

// Files the scan digests (small, in a directory of files not all tiny), the
// tree's digests take (larger than a mebibyte, or in a directory of tiny
// files) and the root itself when it is a file: each unchanged one is
// found in OLD and not read; a file edited with its size and mtime kept, one
// grown, one replaced by a copy, one new, are read. OLD's run began ten
// seconds after the fixture was made (the interposer's clock), so that its
// files had settled by then; an OLD of a run that began at once, or of a
// copy of the tree, proves nothing.
TEST(LinesReuse, ReadsOnlyWhatOldDoesNotProve) {
  TempDir dir;
  const std::string root = dir / "t";
  make_directory(root);
  make_directory(root + "/tiny");
  write_file(root + "/small", std::string(6000, 's'));
  write_file(root + "/edited", std::string(7000, 'e'));
  write_file(root + "/grown", std::string(5000, 'g'));
  write_file(root + "/copied", std::string(5000, 'c'));
  write_file(root + "/large", std::string((std::size_t{3} << 20) + 5, 'l'));
  write_file(root + "/tiny/a", "a");
  write_file(root + "/tiny/b", "b");
  write_file(root + "/empty", "");
  ASSERT_EQ(::link((root + "/small").c_str(), (root + "/hard").c_str()), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    set_times(entry.path().native());
  }
  set_times(root);
  const std::int64_t clock = std::time(nullptr) + 10;
  RunResult old = run_reported({"--tree", root, "--physical"}, "", clock);
  ASSERT_EQ(old.status, 0) << old.err;
  const std::string old_path = dir / "old";
  write_file(old_path, old.out);
  std::map<std::string, JsonValue> old_lines = lines_by_path(old.out);

  rewrite_in_place(root + "/edited", ctime_in(old_lines.at("t/edited")));
  {
    int fd = ::open((root + "/grown").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "g", 1), 1);
    ::close(fd);
  }
  write_file(root + "/copied.new", std::string(5000, 'c'));
  std::filesystem::rename(root + "/copied.new", root + "/copied");
  write_file(root + "/new", "new");
  for (const char* name : {"/grown", "/copied", "/new"}) set_times(root + name);
  const std::set<std::string> changed = {root + "/edited", root + "/grown", root + "/copied",
                                         root + "/new"};

  std::string one_cpu;
  for (const char* cpus : {"0", ""}) {
    SCOPED_TRACE(std::string("CPUs '") + cpus + "'");
    RunResult plain = run_reported({"--tree", root, "--physical"}, cpus, clock);
    ASSERT_EQ(plain.status, 0) << plain.err;
    RunResult reused =
        run_reported({"--tree", root, "--physical", "--reuse", old_path}, cpus, clock);
    ASSERT_EQ(reused.status, 0) << reused.err;
    EXPECT_EQ(reused.out, plain.out);
    EXPECT_EQ(files_read(reused.err, root), changed);
    // Without OLD, every file with content is read (the empty one too).
    EXPECT_EQ(files_read(plain.err, root).size(), 10u) << plain.err;
    EXPECT_EQ(member(lines_by_path(reused.out).at("t/edited"), "sha256"),
              JsonValue(sha256_of(root + "/edited")));
    // With paths relative to the root, OLD's lines are found all the same.
    RunResult relative = run_reported(
        {"--tree", root, "--physical", "--relative", "--reuse", old_path}, cpus, clock);
    ASSERT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(files_read(relative.err, root), changed);
    // OLD through a pipe, and OLD of many lines, parsed in parts on several
    // threads: lines of one status and one digest prove it all the same.
    RunOptions piped;
    piped.cpus = cpus;
    piped.env = {kPreload, kAsan, "FSJSON_RACE=report-reads",
                 "FSJSON_RACE_CLOCK=" + std::to_string(clock)};
    RunResult through_pipe =
        run_command({"sh", "-c", "cat \"$2\" | \"$0\" --tree \"$1\" --physical --reuse=-",
                     FSJSON_LINES_BINARY, root, old_path},
                    piped);
    ASSERT_EQ(through_pipe.status, 0) << through_pipe.err;
    EXPECT_EQ(through_pipe.out, plain.out);
    EXPECT_EQ(files_read(through_pipe.err, root), changed);
    std::string many;
    while (many.size() < (std::size_t{3} << 20)) many += old.out;
    write_file(dir / "many", many);
    RunResult from_many =
        run_reported({"--tree", root, "--physical", "--reuse", dir / "many"}, cpus, clock);
    ASSERT_EQ(from_many.status, 0) << from_many.err;
    EXPECT_EQ(from_many.out, plain.out);
    EXPECT_EQ(files_read(from_many.err, root), changed);
  }

  // The root a file: its own line proves it.
  RunResult file_old = run_reported({"--tree", root + "/large", "--physical"}, "", clock);
  write_file(old_path, file_old.out);
  RunResult file_reused =
      run_reported({"--tree", root + "/large", "--physical", "--reuse", old_path}, "", clock);
  ASSERT_EQ(file_reused.status, 0) << file_reused.err;
  EXPECT_EQ(file_reused.out, file_old.out);
  EXPECT_EQ(files_read(file_reused.err, root), std::set<std::string>{});

  // OLD written with the tree's other options, every file settled by its
  // run: its lines prove what they hold, the files it left out are read.
  const std::int64_t later = std::time(nullptr) + 10;
  RunResult scoped = run_reported({"--tree", root, "--physical", "--relative", "--keep-going",
                                   "--one-file-system", "--exclude=tiny"},
                                  "", later);
  ASSERT_EQ(scoped.status, 0) << scoped.err;
  write_file(old_path, scoped.out);
  RunResult from_scoped =
      run_reported({"--tree", root, "--physical", "--reuse", old_path}, "", later);
  ASSERT_EQ(from_scoped.status, 0) << from_scoped.err;
  EXPECT_EQ(files_read(from_scoped.err, root),
            (std::set<std::string>{root + "/tiny/a", root + "/tiny/b"}));

  // OLD of another tree, a copy of this one with its times and names:
  // other objects, which prove nothing here.
  ASSERT_EQ(run_command({"cp", "-a", root, dir / "copy"}).status, 0);
  write_file(old_path, run_reported({"--tree", dir / "copy", "--physical"}, "", clock).out);
  RunResult other = run_reported({"--tree", root, "--physical", "--reuse", old_path}, "", clock);
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(files_read(other.err, root).size(), 10u) << other.err;

  // An OLD whose run began less than three seconds after its files last
  // changed (the second the fixture was made) proves none of them: every
  // file is read.
  RunResult early = run_reported({"--tree", root, "--physical"}, "", clock - 10);
  write_file(old_path, early.out);
  RunResult unproven = run_reported({"--tree", root, "--physical", "--reuse", old_path}, "", clock);
  ASSERT_EQ(unproven.status, 0) << unproven.err;
  EXPECT_EQ(files_read(unproven.err, root).size(), 10u) << unproven.err;
}

// A tree checked against its snapshot, the same snapshot proving the
// digests of the files it can: the same differences as a check that reads
// every file, from reading the edited file alone.
TEST(LinesReuse, DiffAgainstATreeReadsOnlyWhatOldDoesNotProve) {
  TempDir dir;
  const std::string root = dir / "t";
  make_directory(root);
  write_file(root + "/kept", std::string(6000, 'k'));
  write_file(root + "/edited", std::string(6000, 'e'));
  write_file(root + "/large", std::string((std::size_t{2} << 20) + 1, 'l'));
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    set_times(entry.path().native());
  }
  set_times(root);
  const std::int64_t clock = std::time(nullptr) + 10;
  RunResult old = run_reported({"--tree", root, "--physical", "--relative"}, "", clock);
  ASSERT_EQ(old.status, 0) << old.err;
  const std::string old_path = dir / "old";
  write_file(old_path, old.out);
  rewrite_in_place(root + "/edited", ctime_in(lines_by_path(old.out).at("edited")));
  for (const char* cpus : {"0", ""}) {
    SCOPED_TRACE(std::string("CPUs '") + cpus + "'");
    RunResult every =
        run_reported({"--diff", old_path, "--tree", root, "--physical", "--relative"}, cpus, clock);
    RunResult reused = run_reported(
        {"--diff", old_path, "--tree", root, "--physical", "--relative", "--reuse", old_path}, cpus,
        clock);
    EXPECT_EQ(every.status, 1) << every.err;
    EXPECT_EQ(reused.status, 1) << reused.err;
    EXPECT_EQ(reused.out, every.out);
    EXPECT_NE(
        reused.out.find("{\"path\":\"edited\",\"change\":\"changed\",\"members\":[\"sha256\"]"),
        std::string::npos)
        << reused.out;
    EXPECT_EQ(files_read(reused.err, root), std::set<std::string>{root + "/edited"});
    EXPECT_EQ(files_read(every.err, root).size(), 3u);
  }
}

// The racy case: a file is written, OLD's run reads it, and it is written
// over in place right after (the interposer, at the close of the descriptor
// read through), its size kept and its mtime put back, its ctime within
// the tick of the write before (the interposer again, in the later run):
// every member of its status is as OLD's line has it. It is read again,
// since OLD's run began less than three seconds after that ctime. Files the
// scan digests and files the tree's digests take, on one CPU and all.
TEST(LinesReuse, RewriteInTheTickOfTheReadIsReadAgain) {
  for (std::size_t size : {std::size_t{6000}, (std::size_t{2} << 20) + 3}) {
    for (const char* cpus : {"0", ""}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", CPUs '" + cpus + "'");
      TempDir dir;
      const std::string root = dir / "t";
      make_directory(root);
      const std::string file = root + "/f";
      write_file(file, std::string(size, 'f'));
      const std::string first = sha256_of(file);
      RunOptions options;
      options.cpus = cpus;
      // OLD's run began in the second the file was written, however long
      // it took to start.
      options.env = {kPreload, kAsan, "FSJSON_RACE=rewrite-after-read", "FSJSON_RACE_PATH=" + file,
                     "FSJSON_RACE_CLOCK=" + std::to_string(std::time(nullptr))};
      RunResult old = run_lines({"--tree", root, "--physical"}, options);
      ASSERT_EQ(old.status, 0) << old.err;
      const JsonValue old_line = lines_by_path(old.out).at("t/f");
      ASSERT_EQ(member(old_line, "sha256"), JsonValue(first));
      const std::string second = sha256_of(file);
      ASSERT_NE(second, first);
      write_file(dir / "old", old.out);

      timespec ctime = ctime_in(old_line);
      options.env = {kPreload, kAsan, "FSJSON_RACE_PATH=" + file,
                     "FSJSON_RACE_CTIME=" + std::to_string(ctime.tv_sec) + "." +
                         std::to_string(ctime.tv_nsec)};
      RunResult reused = run_lines({"--tree", root, "--physical", "--reuse", dir / "old"}, options);
      ASSERT_EQ(reused.status, 0) << reused.err;
      const JsonValue line = lines_by_path(reused.out).at("t/f");
      for (const char* key :
           {"device", "file_inode", "size", "mtime", "mtime_ns", "ctime", "ctime_ns"}) {
        EXPECT_EQ(member(line, key), member(old_line, key)) << key;
      }
      EXPECT_EQ(member(line, "sha256"), JsonValue(second));
    }
  }
}

// An OLD that --reuse cannot use, and options it does not go with: status
// 1, one line on standard error, no line on standard output.
TEST(LinesReuse, OldItCannotUse) {
  TempDir dir;
  const std::string root = dir / "t";
  make_directory(root);
  write_file(root + "/f", "f");
  RunResult physical = run_lines({"--tree", root, "--physical"});
  ASSERT_EQ(physical.status, 0);
  write_file(dir / "cut", physical.out.substr(0, physical.out.size() - 10));
  write_file(dir / "plain", run_lines({"--tree", root}).out);
  write_file(dir / "stable", run_lines({"--tree", root, "--physical", "--stable"}).out);
  write_file(dir / "document", run_tool({"-c", root}).out);
  write_file(dir / "empty", "");
  // Many lines, the last not one: counted across the parts parsed apart.
  std::string many;
  std::size_t many_lines = 0;
  for (; many.size() < (std::size_t{3} << 20); many_lines += 2) many += physical.out;
  write_file(dir / "many", many + "{\"path\":\n");
  const std::string usage = kLinesTreeUsage;
  const std::string needs =
      ": no line has what --reuse needs (device, file_inode, mtime_ns, ctime_ns, run_start): "
      "write it with --tree PATH --physical\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing",
       {"--reuse", dir / "none"},
       "\"" + (dir / "none") + "\": No such file or directory\n"},
      {"cut short",
       {"--reuse", dir / "cut"},
       "\"" + (dir / "cut") + "\": cut short: line 2 has no line feed\n"},
      {"not --physical", {"--reuse", dir / "plain"}, "\"" + (dir / "plain") + "\"" + needs},
      {"--physical --stable", {"--reuse", dir / "stable"}, "\"" + (dir / "stable") + "\"" + needs},
      {"empty", {"--reuse", dir / "empty"}, "\"" + (dir / "empty") + "\"" + needs},
      {"a document",
       {"--reuse", dir / "document"},
       "\"" + (dir / "document") + "\": line 1: not an object\n"},
      {"a directory", {"--reuse", root}, "\"" + root + "\": Is a directory\n"},
      {"many lines, the last not one",
       {"--reuse", dir / "many"},
       "\"" + (dir / "many") + "\": line " + std::to_string(many_lines + 1) +
           ": not valid JSON: Invalid value. (byte 9)\n"},
      {"with --no-digest",
       {"--reuse", dir / "plain", "--no-digest"},
       "--reuse and --no-digest exclude each other" + usage},
      {"with --content",
       {"--reuse", dir / "plain", "--content"},
       "--reuse and --content exclude each other" + usage},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<std::string> args = {"--tree", root, "--physical"};
    args.insert(args.end(), test.args.begin(), test.args.end());
    RunResult result = run_lines(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "fsjson-lines: " + test.err);
  }
  // One OLD for --diff and --reuse is read once, and what is wrong with it
  // said as --diff says it: trouble, with nothing compared.
  const std::vector<std::pair<std::string, std::string>> read_once = {
      {dir / "cut", ": line 2: cut short (no line feed at its end)\n"},
      {dir / "plain", needs},
      {dir / "empty", ": no line: not a snapshot\n"},
  };
  for (const auto& [old, err] : read_once) {
    SCOPED_TRACE(old);
    RunResult result = run_lines({"--diff", old, "--tree", root, "--physical", "--reuse", old});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    std::string expected = "fsjson-lines: \"";
    expected += old;
    expected += "\"";
    expected += err;
    EXPECT_EQ(result.err, expected);
  }
  RunResult unphysical = run_lines({"--tree", root, "--reuse", dir / "plain"});
  EXPECT_EQ(unphysical.status, 1);
  EXPECT_EQ(unphysical.err, "fsjson-lines: --reuse needs --physical" + usage);
  RunResult both_stdin = run_lines({"--diff=-", "--tree", root, "--physical", "--reuse=-"});
  EXPECT_EQ(both_stdin.status, 2);
  EXPECT_NE(both_stdin.err.find("standard input can be --diff's OLD or --reuse's, not both"),
            std::string::npos)
      << both_stdin.err;
  RunResult no_tree = run_lines({"--reuse", dir / "plain"});
  EXPECT_EQ(no_tree.status, 1);
  EXPECT_EQ(no_tree.err, "fsjson-lines: --reuse needs --tree" + usage);
}
