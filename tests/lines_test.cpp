// fsjson-lines end to end: the exact lines of documents written by hand and
// by fsjson, in every way a document reaches it, documents larger than what
// it keeps in memory, the documents it refuses (with fsjson-restore's
// messages), and its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/node_text.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// sha256 of "hi\n" and of nothing.
constexpr const char* kHiDigest =
    "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4";
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes the node by value, so the caller's copy keeps its own numbers. Both members are stored as
// JSON text, and the parent has to be the inode of the directory whose children will hold the
// node, since nothing here checks that the two agree.
NodeText numbered(NodeText node, int inode, int parent) {
  node.inode = std::to_string(inode);
  node.parent = std::to_string(parent);
  return node;
}

// The name and the content are JSON text already, quotes and brackets included, so a caller passes
// "\"hi\"" and not "hi". The size is 3 whatever the content is, which fits "[104,105,10]"; a
// caller that wants another size sets it afterwards, as sample_document does for its empty file.
NodeText file_node(const std::string& name, const std::string& content) {
  NodeText node;
  node.name = name;
  node.content = content;
  node.size.assign(1, '3');
  return node;
}

// top/ holding "hi\n" as a\"b, then sub/ with an empty file named ESC and a
// byte that is not UTF-8 (which the lines write as U+F7FF), then an empty
// directory, a FIFO, and a file whose content could not be read.
std::string sample_document() {
  // In the document this name reads "a\"b", an escaped quote inside a JSON string, so the path and
  // the name on its line both have to escape it again.
  NodeText escaped = numbered(file_node("\"a\\\"b\"", "[104,105,10]"), 1, 0);
  NodeText odd = numbered(file_node("\"\\u001b\xff\"", "[]"), 3, 2);
  odd.size = "0";
  NodeText sub = numbered(NodeText{}, 2, 0);
  // The children are pasted in as finished text, so every member of the inner node has to be set
  // before this line; a later change to odd would not reach the document.
  sub.children = "[" + node_text(odd) + "]";
  sub.content = "null";
  sub.name = "\"sub\"";
  sub.type = "\"directory\"";
  sub.mode = "493";
  // Copied only once sub is complete, to take over its type, mode, null content and parent 0. The
  // children, name and inode have to be replaced, or the document would hold sub twice.
  NodeText empty = sub;
  empty.children = "[]";
  empty.name = "\"empty\"";
  empty.inode = "4";
  NodeText fifo = numbered(NodeText{}, 5, 0);
  fifo.content = "null";
  fifo.name = "\"fifo\"";
  fifo.type = "\"fifo\"";
  NodeText unread = numbered(file_node("\"unread\"", "null"), 6, 0);
  // The root is a copy of sub as well and keeps parent 0, which is also its own inode. Its
  // children are joined in the order of their inodes except that node 3 lies inside node 2, so the
  // lines come out numbered 0 to 6.
  NodeText top = sub;
  top.inode = "0";
  top.name = "\"top\"";
  top.children = "[" + node_text(escaped) + "," + node_text(sub) + "," + node_text(empty) + "," +
                 node_text(fifo) + "," + node_text(unread) + "]";
  return node_text(top);
}

// The document's path goes after the options. The checks are EXPECT and not ASSERT because an
// ASSERT can't be used in a function that returns a value; after a failure the output is still
// returned, and the caller's comparison adds its own report.
std::string run_on(const std::string& document, const std::vector<std::string>& options) {
  TempDir dir;
  write_file(dir / "doc.json", document);
  std::vector<std::string> args = options;
  args.push_back(dir / "doc.json");
  RunResult result = run_lines(args);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  return result.out;
}

TEST(Lines, EveryNodeInDocumentOrderWithItsPath) {
  std::string document = sample_document();
  // Each directory comes before what it holds. The digest stands where the content stood among the
  // members, and it is null wherever the content was null, for the unread file as for directories
  // and the FIFO, while the content [] gives the digest of no bytes. The modes are decimal: 493 is
  // 0755 and 420 is 0644. The s suffix makes the first piece a std::string, without which adding
  // kHiDigest to a literal would not compile.
  EXPECT_EQ(run_on(document, {}),
            "{\"path\":\"top\",\"atime\":4000000000,\"sha256\":null,\"ctime\":0,\"group\":0,"
            "\"inode\":0,\"mode\":493,\"mtime\":1000000000,\"name\":\"top\",\"owner\":0,"
            "\"parent\":0,\"size\":0,\"type\":\"directory\"}\n"
            "{\"path\":\"top/a\\\"b\",\"atime\":4000000000,\"sha256\":\""s +
                kHiDigest +
                "\",\"ctime\":0,\"group\":0,\"inode\":1,\"mode\":420,\"mtime\":1000000000,"
                "\"name\":\"a\\\"b\",\"owner\":0,\"parent\":0,\"size\":3,\"type\":\"regular\"}\n"
                "{\"path\":\"top/sub\",\"atime\":4000000000,\"sha256\":null,\"ctime\":0,"
                "\"group\":0,\"inode\":2,\"mode\":493,\"mtime\":1000000000,\"name\":\"sub\","
                "\"owner\":0,\"parent\":0,\"size\":0,\"type\":\"directory\"}\n"
                "{\"path\":\"top/sub/\\u001b\xef\x9f\xbf\",\"atime\":4000000000,\"sha256\":\"" +
                kEmptyDigest +
                "\",\"ctime\":0,\"group\":0,\"inode\":3,\"mode\":420,\"mtime\":1000000000,"
                "\"name\":\"\\u001b\xef\x9f\xbf\",\"owner\":0,\"parent\":2,\"size\":0,\"type\":"
                "\"regular\"}\n"
                "{\"path\":\"top/empty\",\"atime\":4000000000,\"sha256\":null,\"ctime\":0,"
                "\"group\":0,\"inode\":4,\"mode\":493,\"mtime\":1000000000,\"name\":\"empty\","
                "\"owner\":0,\"parent\":0,\"size\":0,\"type\":\"directory\"}\n"
                "{\"path\":\"top/fifo\",\"atime\":4000000000,\"sha256\":null,\"ctime\":0,"
                "\"group\":0,\"inode\":5,\"mode\":420,\"mtime\":1000000000,\"name\":\"fifo\","
                "\"owner\":0,\"parent\":0,\"size\":0,\"type\":\"fifo\"}\n"
                "{\"path\":\"top/unread\",\"atime\":4000000000,\"sha256\":null,\"ctime\":0,"
                "\"group\":0,\"inode\":6,\"mode\":420,\"mtime\":1000000000,\"name\":\"unread\","
                "\"owner\":0,\"parent\":0,\"size\":3,\"type\":\"regular\"}\n");
}

// With --stable the lines lose atime, ctime, inode and parent but keep mtime. With --content the
// array takes the place of the digest, under its own name.
TEST(Lines, StableLeavesOutTimesAndNumbersContentKeepsTheBytes) {
  NodeText file = numbered(file_node("\"hi\"", "[104,105,10]"), 1, 0);
  NodeText top;
  top.children = "[" + node_text(file) + "]";
  top.content = "null";
  // The empty name gives the root the path "" and its file the path "/hi", because the slash is
  // put between the two even when nothing stands before it.
  top.name = "\"\"";  // a root given as dir/
  top.type = "\"directory\"";
  std::string document = node_text(top);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string expected;
  };
  // The last case leaves expected empty, which the loop below takes as the sign to run a document
  // of its own instead of the shared one.
  const std::vector<Case> cases = {
      {"--stable",
       {"--stable"},
       "{\"path\":\"\",\"sha256\":null,\"group\":0,\"mode\":420,\"mtime\":1000000000,"
       "\"name\":\"\",\"owner\":0,\"size\":0,\"type\":\"directory\"}\n"
       "{\"path\":\"/hi\",\"sha256\":\""s +
           kHiDigest +
           "\",\"group\":0,\"mode\":420,\"mtime\":1000000000,\"name\":\"hi\",\"owner\":0,"
           "\"size\":3,\"type\":\"regular\"}\n"},
      {"--content",
       {"--content"},
       "{\"path\":\"\",\"atime\":4000000000,\"content\":null,\"ctime\":0,\"group\":0,"
       "\"inode\":0,\"mode\":420,\"mtime\":1000000000,\"name\":\"\",\"owner\":0,\"parent\":0,"
       "\"size\":0,\"type\":\"directory\"}\n"
       "{\"path\":\"/hi\",\"atime\":4000000000,\"content\":[104,105,10],\"ctime\":0,"
       "\"group\":0,\"inode\":1,\"mode\":420,\"mtime\":1000000000,\"name\":\"hi\","
       "\"owner\":0,\"parent\":0,\"size\":3,\"type\":\"regular\"}\n"},
      {"both",
       {"--content", "--stable"},
       "{\"path\":\"\",\"content\":null,\"group\":0,\"mode\":420,\"mtime\":1000000000,"
       "\"name\":\"\",\"owner\":0,\"size\":0,\"type\":\"directory\"}\n"
       "{\"path\":\"/hi\",\"content\":[104,105,10],\"group\":0,\"mode\":420,"
       "\"mtime\":1000000000,\"name\":\"hi\",\"owner\":0,\"size\":3,\"type\":\"regular\"}\n"},
      {"an empty array kept", {"--content", "--stable"}, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    if (test.expected.empty()) {
      // The node still says size 3 although its content is [], and the expected line repeats the
      // 3: the size is the document's member, not a count of the bytes.
      NodeText empty = file_node("\"e\"", "[]");
      EXPECT_EQ(run_on(node_text(empty), test.options),
                "{\"path\":\"e\",\"content\":[],\"group\":0,\"mode\":420,"
                "\"mtime\":1000000000,\"name\":\"e\",\"owner\":0,\"size\":3,"
                "\"type\":\"regular\"}\n");
      continue;
    }
    EXPECT_EQ(run_on(document, test.options), test.expected);
  }
}

// However the document arrives: a file or standard input (named "-" or not
// at all), indented or compact, with fsjson's count and notice or bare.
TEST(Lines, SameLinesFromEveryFormOfTheDocument) {
  // One tree is turned into documents of several shapes, and the lines from the compact file serve
  // as the reference for all the others. The documents lie beside tree and not in it, so they
  // don't appear among the nodes they describe.
  TempDir dir;
  make_directory(dir / "tree");
  make_directory(dir / "tree/sub");
  write_file(dir / "tree/sub/hi", "hi\n");
  std::string every_byte;
  // One file holds every byte value once, in order, so its content array must read 0 to 255. The
  // counter is an int because an unsigned char would wrap at 255 and the loop would never end.
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  write_file(dir / "tree/bytes", every_byte);
  // Done after the last entry is made, since creating an entry changes the modification time of
  // its directory. The tree is read by two separate runs of fsjson, and their documents can give
  // equal lines only if the times are the same in both.
  for (const char* path : {"tree/sub/hi", "tree/bytes", "tree/sub", "tree"}) set_times(dir / path);
  write_file(dir / "indented.json", "");
  write_file(dir / "compact.json", "");
  RunOptions to_file;
  to_file.stdout_path = dir / "indented.json";
  ASSERT_EQ(run_tool({dir / "tree"}, to_file).status, 0);
  to_file.stdout_path = dir / "compact.json";
  ASSERT_EQ(run_tool({"-c", dir / "tree"}, to_file).status, 0);
  std::string compact = read_file(dir / "compact.json");
  // Drops the first line, with the count and the notice, and keeps what follows the first newline.
  // If there were no newline, npos + 1 would wrap to 0 and the whole text would be kept.
  write_file(dir / "bare.json", compact.substr(compact.find('\n') + 1));
  // White space of every kind around every token (no name here holds one of these).
  std::string spaced;
  // Works on characters without tracking strings, so a comma or bracket inside a name would be
  // changed too; the names in this tree have none. For example, "1,2" becomes 1, then space, tab,
  // return, newline, the comma, newline, space, and 2.
  for (char c : compact.substr(compact.find('\n') + 1)) {
    bool token = c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
    spaced += token ? std::string(" \t\r\n") + c + "\n " : std::string(1, c);
  }
  write_file(dir / "spaced.json", spaced);

  RunResult reference = run_lines({"--content", dir / "compact.json"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  // The forms are only compared with the reference, so they could all agree on wrong lines. This
  // check and the one on the bytes below show that the reference itself holds a nested path and
  // the full content.
  EXPECT_NE(reference.out.find("\"path\":\"tree/sub/hi\""), std::string::npos);
  // Starts with the 0 already written, so that each later number can bring its own comma in front
  // and the array ends without a stray one.
  std::string all_bytes = "[0";
  for (int byte = 1; byte < 256; ++byte) {
    all_bytes += ',';
    all_bytes += std::to_string(byte);
  }
  EXPECT_NE(reference.out.find("\"content\":" + all_bytes + "]"), std::string::npos);

  struct Form {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_path;
  };
  const std::vector<Form> forms = {
      {"indented file", {"--content", dir / "indented.json"}, ""},
      {"bare file", {"--content", dir / "bare.json"}, ""},
      {"spaced file", {"--content", dir / "spaced.json"}, ""},
      {"standard input as -", {"--content", "-"}, dir / "indented.json"},
      {"standard input by default", {"--content"}, dir / "compact.json"},
      {"after --", {"--content", "--", dir / "bare.json"}, ""},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    RunOptions options;
    options.stdin_path = form.stdin_path;
    RunResult result = run_lines(form.args, options);
    EXPECT_EQ(result.out, reference.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// A directory of `dirs` directories of `files` files each, and below the
// last one a chain of `depth` directories; with the paths in document order.
struct Generated {
  std::string document;
  std::vector<std::string> paths;
};

// Records its own path before it goes deeper, so parents come before children in paths, while the
// text is built from the innermost directory outwards. Levels run from 0 to depth - 1: a depth of
// 3 gives c0, c1 and c2. It makes a directory even when depth is 0, so the caller has to leave the
// call out in that case.
std::string chain(int level, int depth, const std::string& path, std::vector<std::string>& paths) {
  std::string name = "c" + std::to_string(level);
  paths.push_back(path + "/" + name);
  std::string below = level + 1 < depth ? chain(level + 1, depth, path + "/" + name, paths) : "";
  return directory_text(name, below);
}

// Adds each path to the list at the moment its text is placed, which keeps the list in document
// order. The number of nodes is 1 + dirs + dirs * files + depth, so generated_tree(2, 2, 2) gives
// 1 + 2 + 4 + 2 = 9.
Generated generated_tree(int dirs, int files, int depth) {
  Generated tree;
  tree.paths.emplace_back("root");
  std::string children;
  for (int d = 0; d < dirs; ++d) {
    std::string dir = "root/d" + std::to_string(d);
    tree.paths.push_back(dir);
    std::string entries;
    for (int f = 0; f < files; ++f) {
      std::string name = std::to_string(f).insert(0, 1, 'f');
      tree.paths.push_back(dir);
      tree.paths.back() += '/';
      tree.paths.back() += name;
      if (f != 0) entries += ',';
      entries += file_text(name, "[1,2,3]");
    }
    // The chain goes after the files of the last directory, in the text and in the paths alike.
    // With files at 0 there is nothing before it, and a comma here would make the array invalid
    // JSON.
    if (d + 1 == dirs && depth > 0) {
      if (!entries.empty()) entries += ',';
      entries += chain(0, depth, dir, tree.paths);
    }
    if (d != 0) children += ',';
    children += directory_text("d" + std::to_string(d), entries);
  }
  tree.document = directory_text("root", children);
  return tree;
}

// Reads each path up to the next quote and undoes no escapes, so it suits only names without
// quotes or backslashes, such as the generated ones. The search goes on from the start of the path
// just found, so lines come back in the order they were written, and text without lines gives an
// empty vector.
std::vector<std::string> paths_of(const std::string& lines) {
  std::vector<std::string> paths;
  const std::string key = "{\"path\":\"";
  for (std::size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, at)) {
    at += key.size();
    paths.push_back(lines.substr(at, lines.find('"', at) - at));
  }
  return paths;
}

// Past a megabyte the lines wait in temporary files, wherever TMPDIR says.
TEST(Lines, DocumentsLargerThanWhatIsKeptInMemory) {
  TempDir dir;
  // 1 + 200 + 20000 + 300 = 20501 nodes, the last 300 of them nested in one another, so that both
  // many lines and long paths pass through the temporary files.
  Generated tree = generated_tree(200, 100, 300);
  write_file(dir / "doc.json", tree.document);
  make_directory(dir / "spools");
  RunOptions options;
  options.env = {"TMPDIR=" + (dir / "spools")};
  RunResult result = run_lines({dir / "doc.json"}, options);
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  // Makes sure the output really is well past a megabyte; if the generated tree shrank, the other
  // checks could still pass without a temporary file being used.
  EXPECT_GT(result.out.size(), std::size_t{4} << 20);
  EXPECT_EQ(paths_of(result.out), tree.paths);
  // The paths are found by searching for a key, which would not notice extra lines without one.
  // Counting the newlines shows that there is exactly one line for each node.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
            static_cast<std::ptrdiff_t>(tree.paths.size()));
  // On one CPU the lines are put aside by the reading thread itself.
  RunResult one_cpu =
      run_command({"taskset", "-c", "0", FSJSON_LINES_BINARY, dir / "doc.json"}, options);
  EXPECT_EQ(one_cpu.err, "");
  EXPECT_EQ(one_cpu.status, 0);
  EXPECT_EQ(one_cpu.out, result.out);

  // Content beyond a megabyte, kept with --content.
  std::string content = "[";
  // Since 7 and 256 have no common factor, the values 0, 7, 14 and so on pass through all 256
  // bytes before they repeat. At about 3.6 characters a number, commas included, the array takes
  // about 1.8 million bytes, and the largest product, 3499993, fits an int.
  for (int i = 0; i < 500000; ++i) {
    if (i != 0) content += ',';
    content += std::to_string(i * 7 % 256);
  }
  content += ']';
  write_file(dir / "big.json", file_text("big", content));
  result = run_lines({"--content", "--stable", dir / "big.json"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  // The array has to come back character for character, and the size is 0 as the document gives
  // it, whatever the length of the content.
  EXPECT_EQ(result.out, "{\"path\":\"big\",\"content\":" + content +
                            ",\"group\":0,\"mode\":420,\"mtime\":1000000000,\"name\":\"big\","
                            "\"owner\":0,\"size\":0,\"type\":\"regular\"}\n");
}

// A document opened by its path is read at offsets, on several threads, and
// its long files are digested on threads of their own: the lines are those
// of the same document on standard input on one CPU, read and digested in
// turn, whatever its length against the chunks it is read in (a megabyte's
// end is one's); and one cut short is refused with the same message.
TEST(Lines, FileReadAtOffsetsAsStandardInputInTurn) {
  TempDir dir;
  std::string files;
  std::uint32_t state = 1;
  for (int f = 0; f < 3; ++f) {
    std::string content = "[";
    for (int i = 0; i < 150000 * (f + 1); ++i) {
      // The state is 32 bits wide and unsigned, so it wraps without undefined behaviour, and the
      // numbers are the same on each run. Only the top 8 bits are used, giving 0 to 255, because
      // the low bits of such a generator repeat after short periods. The state carries on from
      // file to file, so their contents differ.
      state = state * 1103515245U + 12345U;
      if (i != 0) content += ',';
      content += std::to_string(state >> 24);
    }
    content += ']';
    // Each long file leaves a comma behind it, which is right only because the small file always
    // follows.
    files += file_text("f" + std::to_string(f), content) + ',';
  }
  files += file_text("small", "[1,2,3]");
  const std::string document = directory_text("root", files);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The first multiple of a megabyte strictly above the document's size, so the paddings in the
  // cases can't be negative. A document of 3.2 million bytes gives 3 + 1 = 4, a boundary of
  // 4194304.
  const std::size_t boundary = (document.size() / kMiB + 1) * kMiB;
  struct Case {
    const char* what;
    std::string text;
    int status;
  };
  // Trailing spaces are allowed after a JSON document, so they set the file's length without
  // changing its lines. The cut goes two chunks back because the boundary lies at most one chunk
  // past the end: with a boundary of 4 MiB the text stops at 2 MiB, inside the document. A
  // document under 1 MiB would make that subtraction wrap and nothing would be cut.
  const std::vector<Case> cases = {
      {"a byte short of a chunk's end", document + std::string(boundary - 1 - document.size(), ' '),
       0},
      {"at a chunk's end", document + std::string(boundary - document.size(), ' '), 0},
      {"a byte past it", document + std::string(boundary + 1 - document.size(), ' '), 0},
      {"cut at a chunk's end", document.substr(0, boundary - 2 * kMiB), 1},
  };
  const std::string path = dir / "doc.json";
  RunOptions in_turn;
  in_turn.stdin_path = path;
  in_turn.cpus = "0";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path, test.text);
    // Both ways of handling content are run, as --stable digests it and --content writes it out.
    for (const char* option : {"--stable", "--content"}) {
      SCOPED_TRACE(option);
      // Standard input comes from the very file that the second run opens by its path, and this
      // run is held to CPU 0. Its status is checked against the case, so that two runs failing
      // alike can't pass for two that succeed.
      RunResult reference = run_lines({option, "-"}, in_turn);
      RunResult result = run_lines({option, path});
      EXPECT_EQ(reference.status, test.status) << reference.err;
      EXPECT_EQ(result.out, reference.out);
      EXPECT_EQ(result.err, reference.err);
      EXPECT_EQ(result.status, reference.status);
    }
  }
}

// Nothing on standard output when the temporary file cannot be made; a
// small document needs none. (Under valgrind, which keeps its own files in
// TMPDIR, this one cannot run: .ci/run leaves it out there.)
TEST(Lines, NoTemporaryFileNoLines) {
  TempDir dir;
  // 20201 nodes, whose lines go well past what is kept in memory, so a temporary file is needed.
  // The directory named by TMPDIR is deliberately never made.
  write_file(dir / "doc.json", generated_tree(200, 100, 0).document);
  RunOptions options;
  options.env = {"TMPDIR=" + (dir / "missing")};
  for (bool one_cpu : {false, true}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "every CPU");
    std::vector<std::string> command = {FSJSON_LINES_BINARY, dir / "doc.json"};
    // Both ways of putting lines aside have to fail alike, so the same command is run again under
    // taskset, which holds it to CPU 0.
    if (one_cpu) command.insert(command.begin(), {"taskset", "-c", "0"});
    RunResult result = run_command(command, options);
    EXPECT_EQ(result.err, "fsjson-lines: temporary file in \"" + (dir / "missing") +
                              "\": No such file or directory\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }
  // Nine lines stay in memory, so the same unusable TMPDIR does no harm here.
  write_file(dir / "small.json", generated_tree(2, 2, 2).document);
  RunResult result = run_lines({dir / "small.json"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(paths_of(result.out), generated_tree(2, 2, 2).paths);
}

// Under a small stack and few descriptors: the deepest document a reader
// takes, and a clean message where a descriptor is missing. (Too few for
// the document itself leaves none for the loader to open libcrypto with.)
TEST(Lines, UnderLimits) {
  TempDir dir;
  // root and d0 stand above the chain, so 4094 directories more make 4096 levels. The refusal test
  // below asks for 4097 and gets 4099, which is too deep.
  Generated deep = generated_tree(1, 0, 4094);
  write_file(dir / "deep.json", deep.document);
  Generated wide = generated_tree(100, 100, 0);
  write_file(dir / "wide.json", wide.document);
  make_directory(dir / "spools");
  struct Case {
    const char* what;
    std::string limits;
    std::string document;
    std::vector<std::string> paths;  // of the lines, when the run succeeds
    std::string err;
  };
  // The stack limit is in KiB. A limit of 4 descriptors allows the numbers 0 to 3: three standard
  // streams and the document, with none left for the spool.
  const std::vector<Case> cases = {
      {"a 64 KiB stack, 4096 levels", "ulimit -s 64", dir / "deep.json", deep.paths, ""},
      // Room for the document, a spool, and what the sanitizers' runtimes
      // open as a thread starts.
      {"descriptors for the document and a spool", "ulimit -n 10", dir / "wide.json", wide.paths,
       ""},
      {"none for a spool",
       "ulimit -n 4",
       dir / "wide.json",
       {},
       "fsjson-lines: temporary file in \"" + (dir / "spools") + "\": Too many open files\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    RunOptions options;
    options.env = {"TMPDIR=" + (dir / "spools")};
    // Only the standard streams are open, whatever the test inherited, so
    // the program has the limit less three (the loader takes one a moment).
    std::string close_others =
        "for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done; ";
    // The shell closes what it inherited, then sets the limit, then becomes the program, which
    // keeps that limit. The && stops the run if the limit can't be set, so the program is never
    // tested without it. The second "bash" is the script's $0, and "$@" expands to the program and
    // the document.
    RunResult result = run_command({"bash", "-c", close_others + test.limits + " && exec \"$@\"",
                                    "bash", FSJSON_LINES_BINARY, test.document},
                                   options);
    EXPECT_EQ(result.err, test.err);
    // An empty message stands for success. The failing case has no paths either, so it also checks
    // that no line came out before the failure.
    EXPECT_EQ(result.status, test.err.empty() ? 0 : 1);
    EXPECT_EQ(paths_of(result.out), test.paths);
  }
}

// Whatever fsjson-restore refuses for what the document is, fsjson-lines
// refuses with the same message and writes nothing.
TEST(Lines, RefusesWhatRestoreRefusesWithItsMessages) {
  NodeText file = file_node("\"f\"", "[1,2,3]");
  // Takes a pointer to the member to change, so one lambda serves every field. It changes a copy,
  // which leaves the shared nodes as they were for the other cases.
  auto with = [](const NodeText& node, std::string NodeText::*member, const std::string& value) {
    NodeText changed = node;
    changed.*member = value;
    return node_text(changed);
  };
  // With its content null, this node has nothing but the children to be refused for in that case;
  // content and children together are a case of their own.
  NodeText unread = file;
  unread.content = "null";
  std::string many;
  // The trailing comma is wanted: the case puts 256 straight after it, so 100000 good numbers come
  // before the bad one and the refusal has to come from deep in the array.
  for (int i = 0; i < 100000; ++i) many += std::to_string(i % 256) + ",";
  std::string deep = generated_tree(1, 0, 4097).document;
  struct Case {
    const char* what;
    std::string document;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "node"},
      {"another count", "7" + node_text(file)},
      {"a broken notice", "3Compact mo" + node_text(file)},
      {"unknown member", "{\"atime\": 1,\"links\": 2}"},
      {"repeated member", "{\"mode\": 1,\"mode\": 2}"},
      {"missing member", with(file, &NodeText::type, "")},
      {"mode above 0777", with(file, &NodeText::mode, "512")},
      {"negative owner", with(file, &NodeText::owner, "-1")},
      {"time as a fraction", with(file, &NodeText::atime, "1.5")},
      {"size as a fraction", with(file, &NodeText::size, "3.0")},
      {"mode with a leading zero", with(file, &NodeText::mode, "0420")},
      {"a comma before the end of a node", node_text(file).insert(node_text(file).size() - 1, ",")},
      {"a byte of 256 first", with(file, &NodeText::content, "[256]")},
      {"content of a FIFO", with(file, &NodeText::type, "\"fifo\"")},
      {"a byte of 256 deep in a run", with(file, &NodeText::content, "[" + many + "256]")},
      {"content as a string", with(file, &NodeText::content, "\"abc\"")},
      {"content and children", with(file, &NodeText::children, "[" + node_text(file) + "]")},
      {"children of a regular file",
       with(unread, &NodeText::children, "[" + node_text(file) + "]")},
      {"a name with a slash", directory_text("d", file_text("a/b", "[]"))},
      {"a name of ..", directory_text("d", file_text("..", "[]"))},
      {"a name too long", with(file, &NodeText::name, "\"" + std::string(70000, 'n') + "\"")},
      {"nested too deep", deep},
      {"text after the document", node_text(file) + " x"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new directory for each case, so that a dest left behind by one restore can't change what
    // the next one reports.
    TempDir dir;
    write_file(dir / "doc.json", test.document);
    RunResult restore = run_restore({dir / "doc.json", dir / "dest"});
    RunResult lines = run_lines({dir / "doc.json"});
    // The prefix "fsjson-restore: " is 16 characters long, and the next line cuts off exactly that
    // many. This has to be an ASSERT, because substr throws if the message is shorter than that,
    // as it is when restore accepts the document and says nothing.
    ASSERT_TRUE(restore.err.starts_with("fsjson-restore: ")) << restore.err;
    EXPECT_EQ(lines.err, "fsjson-lines: " + restore.err.substr(16));
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.status, 1);
  }
}

// The synopses --help begins with, each on one line as a message gives it.
std::vector<std::string> help_synopses() {
  // Takes the synopses from the help text itself, so the expected usage messages follow it when it
  // changes. Reading stops at the first blank line or at one that neither starts nor continues a
  // synopsis; what was gathered until then is returned, possibly nothing.
  RunResult help = run_lines({"--help"});
  std::vector<std::string> synopses;
  std::size_t at = 0;
  for (std::size_t end = help.out.find('\n'); end != std::string::npos;
       at = end + 1, end = help.out.find('\n', at)) {
    std::string line = help.out.substr(at, end - at);
    // The column of the first word, looked for after "Usage:" on the first line. In "Usage:
    // fsjson-lines ..." that is 7, so a continuation is told by being indented further than 7.
    std::size_t words = line.find_first_not_of(' ', line.starts_with("Usage:") ? 6 : 0);
    if (words == std::string::npos) break;
    // The order of the tests matters: a further synopsis is indented too and has to be recognised
    // by the program's name before its line can be taken for a continuation.
    if (line.starts_with("Usage: ") || line.substr(words).starts_with("fsjson-lines ")) {
      synopses.push_back(line.substr(words));
    } else if (!synopses.empty() && words > 7) {
      // Copies the line from its first word on, after one space, so that a synopsis folded over
      // several lines reads as the single line an error message holds.
      synopses.back().append(" ").append(line, words);
    } else {
      break;
    }
  }
  return synopses;
}

TEST(Lines, CommandLine) {
  TempDir dir;
  write_file(dir / "doc.json", node_text(file_node("\"f\"", "[1]")));
  // Only mistakes in the command line itself end with this; a document that can't be opened or
  // read is reported without it.
  const std::string usage = "; usage: " + help_synopses().at(0) + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unknown option",
       {"--stabel", dir / "doc.json"},
       1,
       "fsjson-lines: unknown option \"--stabel\"" + usage},
      {"two documents",
       {dir / "doc.json", dir / "doc.json"},
       1,
       "fsjson-lines: expected at most one DOCUMENT" + usage},
      {"a missing document",
       {dir / "none.json"},
       1,
       "fsjson-lines: \"" + (dir / "none.json") + "\": No such file or directory\n"},
      {"a directory as the document",
       {dir.path.string()},
       1,
       "fsjson-lines: byte offset 0: reading the document: Is a directory\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    RunResult result = run_lines(test.args);
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, test.status);
  }

  RunResult help = run_lines({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Usage: fsjson-lines [--content] [--stable] [--relative] [DOCUMENT|-]\n"));
  for (const char* option : {"--content", "--stable", "--help", "--version"}) {
    // The two spaces pick out the option's entry in the list; in the synopsis an option follows a
    // bracket or a single space.
    EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;
  }
  RunResult version = run_lines({"--version"});
  EXPECT_EQ(version.out, "fsjson-lines " FSJSON_VERSION "\n");
  EXPECT_EQ(version.status, 0);

  // A closed standard stream is no descriptor for the program to take.
  struct Closed {
    const char* what;
    std::string shell;
    std::string err;
  };
  // The shell gets the program as $0 and the document as $1. The first script leaves out $1, so
  // the program turns to its closed standard input. With a stream closed, its number is the lowest
  // one free and would go to the next file opened, which is how lines could end up in a file never
  // meant for them.
  const std::vector<Closed> closed = {
      {"standard input", "exec \"$0\" <&-", "fsjson-lines: standard input: Bad file descriptor\n"},
      {"standard output", "exec \"$0\" \"$1\" >&-",
       "fsjson-lines: error writing standard output: Bad file descriptor\n"},
      {"standard output for --help", "exec \"$0\" --help >&-",
       "fsjson-lines: error writing standard output: Bad file descriptor\n"},
  };
  for (const Closed& test : closed) {
    SCOPED_TRACE(test.what);
    RunResult result = run_command({"sh", "-c", test.shell, FSJSON_LINES_BINARY, dir / "doc.json"});
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.status, 1);
  }
  // Standard error closed: the lines are written all the same, and no
  // message could go into them.
  RunResult quiet =
      run_command({"sh", "-c", "exec \"$0\" \"$1\" 2>&-", FSJSON_LINES_BINARY, dir / "doc.json"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(paths_of(quiet.out), std::vector<std::string>{"f"});

  // A write error on standard output is reported, for the lines and for --help.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir / "doc.json"}, std::vector<std::string>{"--help"}}) {
    RunOptions full;
    // Every write to /dev/full fails for lack of space, so the error arises without filling a
    // disk.
    full.stdout_path = "/dev/full";
    RunResult result = run_lines(args, full);
    EXPECT_EQ(result.status, 1);
    // For --help only the status is checked.
    if (args[0] != "--help") {
      EXPECT_EQ(result.err,
                "fsjson-lines: error writing standard output: No space left on device\n");
    }
  }
}

// Options as users type them: every value as --opt=VALUE or --opt VALUE,
// an option where a value belongs refused, a value that begins with "-"
// given in the first form or as ./-x, and each message ending with the
// synopsis --help gives for the form the command line takes.
TEST(Lines, OptionsAsUsersTypeThem) {
  TempDir dir;
  make_directory(dir / "t");
  write_file(dir / "t/f", "hi\n");
  make_directory(dir / "-x");
  write_file(dir / "-x/g", "hi\n");
  write_file(dir / "doc.json", node_text(file_node("\"f\"", "[1]")));
  write_file(dir / "-doc.json", node_text(file_node("\"f\"", "[1]")));
  // Set once everything exists, each directory after its contents and "." last, since the forms
  // compared below are read by separate runs whose times have to agree.
  for (const char* path : {"t/f", "t", "-x/g", "-x", "."}) set_times(dir / path);
  const std::vector<std::string> synopses = help_synopses();
  // The cases below pick a synopsis by its index, so the number and the order are settled first: 0
  // is the form with a DOCUMENT, 1 is --tree and 2 is --diff.
  ASSERT_EQ(synopses.size(), 3u);
  ASSERT_TRUE(synopses[1].starts_with("fsjson-lines --tree PATH ")) << synopses[1];
  ASSERT_TRUE(synopses[2].starts_with("fsjson-lines --diff OLD ")) << synopses[2];
  RunOptions in_dir;
  // Lets the arguments be names as short as "t" and "-x"; a full path would begin with a slash and
  // never look like an option.
  in_dir.working_directory = dir.path.native();

  struct Refused {
    std::vector<std::string> args;
    std::string what;
    std::size_t synopsis;  // which of --help's the message ends with
  };
  const std::string dashed = " (one that begins with - goes as --tree=PATH)";
  // The synopsis shown follows the form in use: an option that belongs to --tree gets that form's
  // synopsis even when --tree is absent. An unknown option is named without its value, so
  // --stabel=x is reported as "--stabel". An empty value counts as none for --tree, but
  // --physical= is still refused for having one.
  const std::vector<Refused> refused = {
      {{"--tree", "--no-digest", "t"}, "--tree needs a PATH, not \"--no-digest\"" + dashed, 1},
      {{"--tree", "-x"}, "--tree needs a PATH, not \"-x\"" + dashed, 1},
      {{"--tree", "-"}, "--tree needs a PATH, not \"-\"" + dashed, 1},
      {{"--tree"}, "--tree needs a PATH", 1},
      {{"--tree="}, "--tree needs a PATH", 1},
      {{"--tree", ""}, "--tree needs a PATH", 1},
      {{"--tree=t", "--tree", "t"}, "--tree given twice", 1},
      {{"--stable=yes", "doc.json"}, "--stable takes no value", 0},
      {{"--tree", "t", "--physical="}, "--physical takes no value", 1},
      {{"--stabel", "doc.json"}, "unknown option \"--stabel\"", 0},
      {{"--stabel=x", "doc.json"}, "unknown option \"--stabel\"", 0},
      {{"-s", "doc.json"}, "unknown option \"-s\"", 0},
      {{"-doc.json"}, "unknown option \"-doc.json\"", 0},
      {{"--no-digest", "doc.json"}, "--no-digest needs --tree", 1},
      {{"doc.json", "doc.json"}, "expected at most one DOCUMENT", 0},
      {{"--tree=t", "doc.json"}, "--tree takes no DOCUMENT", 1},
      {{"--tree=t", "--exclude", "--one-file-system"},
       "--exclude needs a PATTERN, not \"--one-file-system\" (one that begins with - goes as "
       "--exclude=PATTERN)",
       1},
      {{"--tree=t", "--exclude="}, "--exclude needs a PATTERN", 1},
      {{"--one-file-system", "doc.json"}, "--one-file-system needs --tree", 1},
      {{"--exclude=*.o", "doc.json"}, "--exclude needs --tree", 1},
  };
  // A PATTERN that no path below PATH can match.
  for (const char* pattern : {"./f", "/f", "f/", "a//f", "..", ".", "a/../f"}) {
    RunResult result = run_lines({"--tree=t", "--exclude", pattern}, in_dir);
    EXPECT_EQ(result.err, "fsjson-lines: --exclude \"" + std::string(pattern) +
                              "\" matches nothing: no path below PATH has an empty, . or .. "
                              "part; usage: " +
                              synopses.at(1) + "\n");
    EXPECT_EQ(result.status, 1);
  }
  for (const Refused& test : refused) {
    SCOPED_TRACE(testing::PrintToString(test.args));
    RunResult result = run_lines(test.args, in_dir);
    EXPECT_EQ(result.err,
              "fsjson-lines: " + test.what + "; usage: " + synopses.at(test.synopsis) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }

  // Each accepted form writes what its plain form does.
  struct Same {
    std::vector<std::string> args;
    std::vector<std::string> as;
  };
  // The pattern [-]x is a bracket that matches only "-", so it means the same as -x without
  // beginning with a dash. In the --relative pair one side names the directory from the working
  // directory and the other by its full path, and the lines still have to be equal.
  const std::vector<Same> same = {
      {{"--tree=t"}, {"--tree", "t"}},
      {{"--stable", "--tree=t", "--relative"}, {"--tree", "t", "--stable", "--relative"}},
      {{"--tree=-x"}, {"--tree", "./-x"}},
      {{"--tree=.", "--exclude=-x"}, {"--tree", ".", "--exclude", "[-]x"}},
      {{"--tree=-x", "--relative"}, {"--relative", "--tree", (dir / "-x")}},
      {{"--", "-doc.json"}, {"./-doc.json"}},
      {{"--stable", "--", "doc.json"}, {"--stable", "doc.json"}},
  };
  for (const Same& test : same) {
    SCOPED_TRACE(testing::PrintToString(test.args));
    RunResult result = run_lines(test.args, in_dir);
    RunResult plain = run_lines(test.as, in_dir);
    EXPECT_EQ(plain.status, 0) << plain.err;
    // Two empty outputs would also be equal, so the plain form has to have written something
    // before the comparison means anything.
    EXPECT_NE(plain.out, "");
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

}  // namespace
