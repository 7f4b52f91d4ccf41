// The tree library without the driver: numbering, the node document's
// members, and the streamed text against the value API.
#include "document/node_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "document/file_type.h"
#include "support/fixture.h"
#include "support/node_json.h"
#include "support/serialize.h"
#include "walk/scan.h"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

TEST(FileTypeToString, EveryCode) {
  using fs::file_type;
  const std::vector<std::pair<file_type, std::string>> cases = {
      {file_type::none, "none"},
      {file_type::not_found, "not_found"},
      {file_type::regular, "regular"},
      {file_type::directory, "directory"},
      {file_type::symlink, "symlink"},
      {file_type::block, "block"},
      {file_type::character, "character"},
      {file_type::fifo, "fifo"},
      {file_type::socket, "socket"},
      {file_type::unknown, "unknown"},
      {static_cast<file_type>(42), "unknown"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(file_type_to_string(type), name);
}

// A hand-made tree over a real directory: the mapping of every member, and
// content read when the document is made. A listed regular file takes its
// metadata from the descriptor its content is read through; one that is gone
// keeps the scan's and has null content.
TEST(ToJson, ThirteenMembersAndNestedChildren) {
  TempDir dir;
  write_file(dir / "f", "\x00\xc8"s);
  set_times(dir / "f");
  FileTree tree;
  tree.path = dir.path.native();
  tree.root.type = fs::file_type::directory;
  tree.root.name = "d";
  tree.root.meta = {1, 2, -3, 0, 0755, 4294967295u, 7};
  tree.root.listing = 0;
  TreeNode device;
  device.type = fs::file_type::character;
  device.name = "dev";
  device.meta.size = 5368709120;
  TreeNode file;
  file.type = fs::file_type::regular;
  file.name = "f";
  file.meta = {5, 5, 5, 99, 0777, 5, 5};
  TreeNode gone = file;
  gone.name = "gone";
  tree.directories.emplace_back().entries = {device, file, gone};

  auto leaf = [](JsonValue content, std::int64_t ctime, std::int64_t group, std::int32_t inode,
                 std::int64_t mode, std::int64_t mtime, const char* name, std::int64_t size,
                 const char* type, std::int64_t atime) {
    return JsonValue(JsonObject{{"atime", atime},
                                {"children", JsonArray{}},
                                {"content", std::move(content)},
                                {"ctime", ctime},
                                {"group", group},
                                {"inode", inode},
                                {"mode", mode},
                                {"mtime", mtime},
                                {"name", name},
                                {"owner", group},
                                {"parent", 0},
                                {"size", size},
                                {"type", type}});
  };
  struct stat status {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &status), 0);
  JsonArray children{
      leaf(nullptr, 0, 0, 1, 0, 0, "dev", 5368709120, "character", 0),
      leaf(JsonArray{0, 200}, status.st_ctim.tv_sec, std::int64_t{::getegid()}, 2, 0644, kMtime,
           "f", 2, "regular", kAtime),
      leaf(nullptr, 5, 5, 3, 0777, 5, "gone", 99, "regular", 5),
  };
  std::get<JsonObject>(children[1].value)["owner"] = std::int64_t{::geteuid()};
  JsonValue expected = JsonObject{{"atime", -3},        {"children", children},
                                  {"content", nullptr}, {"ctime", 2},
                                  {"group", 7},         {"inode", 0},
                                  {"mode", 493},        {"mtime", 1},
                                  {"name", "d"},        {"owner", std::int64_t{4294967295}},
                                  {"parent", 0},        {"size", 0},
                                  {"type", "directory"}};
  EXPECT_EQ(to_json(tree), expected);
}

const JsonValue& member(const JsonValue& node, const std::string& key) {
  return std::get<JsonObject>(node.value).at(key);
}

// A root whose listing yields s (holding f) and g: pre-order numbering in
// listing order, each subtree numbered before the next entry.
TEST(ParseTree, NumbersInDepthFirstPreOrder) {
  TempDir dir;
  make_directory(dir / "r");
  make_directory(dir / "r/s");
  write_file(dir / "r/s/f", "1");
  write_file(dir / "r/g", "22");
  JsonValue root = to_json(scan_tree(dir / "r"));
  EXPECT_EQ(member(root, "inode"), JsonValue(0));
  EXPECT_EQ(member(root, "parent"), JsonValue(0));
  const auto& entries = std::get<JsonArray>(member(root, "children").value);
  ASSERT_EQ(entries.size(), 2u);
  bool s_first = member(entries[0], "name") == JsonValue("s");
  const JsonValue& s = entries[s_first ? 0 : 1];
  const JsonValue& g = entries[s_first ? 1 : 0];
  const auto& below_s = std::get<JsonArray>(member(s, "children").value);
  ASSERT_EQ(below_s.size(), 1u);
  const JsonValue& f = below_s[0];
  EXPECT_EQ(member(s, "inode"), JsonValue(s_first ? 1 : 2));
  EXPECT_EQ(member(f, "inode"), JsonValue(s_first ? 2 : 3));
  EXPECT_EQ(member(g, "inode"), JsonValue(s_first ? 3 : 1));
  EXPECT_EQ(member(f, "parent"), member(s, "inode"));
  EXPECT_EQ(member(s, "parent"), JsonValue(0));
  EXPECT_EQ(member(g, "parent"), JsonValue(0));
  EXPECT_EQ(member(g, "content"), JsonValue(JsonArray{'2', '2'}));
  EXPECT_EQ(member(g, "size"), JsonValue(2));
}

// The text streamed from the tree through a sink that drains to a file, in
// pieces, is the text of the value API.
TEST(WriteDocument, StreamedTextEqualsSerializeOfToJson) {
  TempDir dir;
  make_directory(dir / "r");
  make_directory(dir / "r/empty");
  make_directory(dir / "r/sub");
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 31 % 256);
  write_file(dir / "r/sub/bytes", bytes);
  write_file(dir / "r/sub/empty-file", "");
  write_file(dir / "r/\x01odd\"name\\", "\n");
  make_symlink("missing", dir / "r/dangling");
  make_symlink("sub", dir / "r/link");
  ASSERT_EQ(::mkfifo((dir / "r/fifo").c_str(), 0644), 0);
  FileTree tree = scan_tree(dir / "r");
  JsonValue document = to_json(tree);
  for (const std::string& unit : {""s, "  "s}) {
    std::string path = dir / "out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    TextSink sink = make_fd_sink(fd);
    sink.drain_at = 1000;
    write_document(sink, tree, unit);
    sink_flush(sink);
    ::close(fd);
    EXPECT_EQ(sink.error, 0);
    EXPECT_EQ(read_file(path), serialize(document, unit, "")) << "unit '" << unit << "'";
  }
}

// Threads reading ahead give the one-thread text, whatever the budget: with
// a small one, larger files are read alone and rendered by the writer.
TEST(WriteDocument, ThreadsAndReadAheadBudgetsGiveTheSameText) {
  TempDir dir;
  make_directory(dir / "r");
  for (int sub = 0; sub < 12; ++sub) {
    std::string path = dir / ("r/s" + std::to_string(sub));
    make_directory(path);
    for (int file = 0; file < 30; ++file) {
      std::string bytes(static_cast<std::size_t>(file * file * sub), static_cast<char>(file));
      write_file(path + "/f" + std::to_string(file), bytes);
      set_times(path + "/f" + std::to_string(file));
    }
    set_times(path);
  }
  make_symlink("s3", dir / "r/link");
  make_symlink("missing", dir / "r/dangling");
  FileTree tree = scan_tree(dir / "r");
  for (const std::string& unit : {""s, "  "s}) {
    const std::string reference = serialize(to_json(tree), unit, "");
    for (std::size_t threads : {1UL, 2UL, 8UL}) {
      for (std::size_t budget : {std::size_t{64} << 20, std::size_t{1000}, std::size_t{1}}) {
        TextSink sink;
        write_document(sink, tree, unit, threads, budget);
        EXPECT_EQ(sink_view(sink), reference)
            << threads << " threads, budget " << budget << ", unit '" << unit << "'";
      }
    }
  }
}

// Files that grew between the scan and the write: the read-ahead holds no
// more than the scan's sizes, so the grown ones are read by the writer when
// it reaches them, whole up to the end found then.
TEST(WriteDocument, FilesGrownSinceTheScanAreReadWhole) {
  TempDir dir;
  make_directory(dir / "r");
  for (int file = 0; file < 40; ++file) write_file(dir / ("r/f" + std::to_string(file)), "a");
  FileTree tree = scan_tree(dir / "r");
  for (int file = 0; file < 40; file += 3) {
    write_file(dir / ("r/f" + std::to_string(file)),
               std::string(static_cast<std::size_t>(file * 500), static_cast<char>(file)));
  }
  for (int file = 0; file < 40; ++file) set_times(dir / ("r/f" + std::to_string(file)));
  for (const std::string& unit : {""s, "  "s}) {
    const std::string reference = serialize(to_json(tree), unit, "");
    for (std::size_t threads : {2UL, 8UL}) {
      for (std::size_t budget : {std::size_t{64} << 20, std::size_t{1000}}) {
        TextSink sink;
        write_document(sink, tree, unit, threads, budget);
        EXPECT_EQ(sink_view(sink), reference)
            << threads << " threads, budget " << budget << ", unit '" << unit << "'";
      }
    }
  }
}

// What the read-ahead holds stays within its budget plus the largest file,
// however many mid-size files wait, and the text is the one thread's.
TEST(WriteDocument, ReadAheadHoldsNoMoreThanItsBudget) {
  TempDir dir;
  make_directory(dir / "r");
  std::size_t largest = 0;
  for (int file = 0; file < 300; ++file) {
    std::size_t size = 5000 + static_cast<std::size_t>(file) * 150;
    largest = std::max(largest, size);
    write_file(dir / ("r/f" + std::to_string(file)), std::string(size, static_cast<char>(file)));
    set_times(dir / ("r/f" + std::to_string(file)));
  }
  FileTree tree = scan_tree(dir / "r");
  for (const std::string& unit : {""s, "  "s}) {
    const std::string reference = serialize(to_json(tree), unit, "");
    for (std::size_t budget : {std::size_t{1} << 20, std::size_t{200000}}) {
      std::size_t peak = 0;
      DocumentOptions options;
      options.unit = unit;
      options.threads = 2;
      options.read_ahead_budget = budget;
      options.peak_read_ahead = &peak;
      TextSink sink;
      write_document(sink, tree, options);
      EXPECT_EQ(sink_view(sink), reference) << "budget " << budget << ", unit '" << unit << "'";
      EXPECT_GT(peak, 0u);
      EXPECT_LE(peak, budget + largest) << "budget " << budget << ", unit '" << unit << "'";
    }
  }
}

// Files are read into buffers that start on a cache line, small ones from
// the heap and large ones mapped on their own alike: the kernel's copy into
// one that does not takes several times as long on some CPUs.
TEST(ReserveContent, BuffersStartOnACacheLine) {
  for (std::int64_t size : {1, 4097, (64 << 10) + 1, (8 << 20) + 1}) {
    ContentBuffer buffer;
    ASSERT_TRUE(reserve_content(buffer, size));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data.get()) % 64, 0u) << size;
    EXPECT_GE(buffer.capacity, static_cast<std::size_t>(size));
  }
}

}  // namespace
