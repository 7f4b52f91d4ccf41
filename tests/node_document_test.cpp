// The tree library without the driver: numbering, the node document's
// members, and the streamed text against the value API.
#include "tree/node_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/serialize.h"
#include "support/fixture.h"
#include "tree/file_type.h"
#include "tree/scan.h"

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

TEST(ToJson, ThirteenMembersAndNestedChildren) {
  TreeNode child;
  child.type = fs::file_type::regular;
  child.inode = 1;
  child.name = "f";
  child.content = std::vector<std::uint8_t>{0, 200};
  child.size = 5368709120;
  TreeNode root;
  root.type = fs::file_type::directory;
  root.name = "d";
  root.mode = 0755;
  root.owner = 4294967295u;
  root.group = 7;
  root.mtime = 1;
  root.ctime = 2;
  root.atime = -3;
  root.children.push_back(child);

  JsonValue leaf = JsonObject{{"atime", 0},
                              {"children", JsonArray{}},
                              {"content", JsonArray{0, 200}},
                              {"ctime", 0},
                              {"group", 0},
                              {"inode", 1},
                              {"mode", 0},
                              {"mtime", 0},
                              {"name", "f"},
                              {"owner", 0},
                              {"parent", 0},
                              {"size", std::int64_t{5368709120}},
                              {"type", "regular"}};
  JsonValue expected = JsonObject{{"atime", -3},        {"children", JsonArray{leaf}},
                                  {"content", nullptr}, {"ctime", 2},
                                  {"group", 7},         {"inode", 0},
                                  {"mode", 493},        {"mtime", 1},
                                  {"name", "d"},        {"owner", std::int64_t{4294967295}},
                                  {"parent", 0},        {"size", 0},
                                  {"type", "directory"}};
  EXPECT_EQ(to_json(root), expected);
}

// A root whose listing yields s (holding f) and g: pre-order numbering in
// listing order, each subtree numbered before the next entry.
TEST(ParseTree, NumbersInDepthFirstPreOrder) {
  TempDir dir;
  make_directory(dir / "r");
  make_directory(dir / "r/s");
  write_file(dir / "r/s/f", "1");
  write_file(dir / "r/g", "22");
  TreeNode root = parse_tree(dir / "r");
  EXPECT_EQ(root.inode, 0);
  EXPECT_EQ(root.parent, 0);
  ASSERT_EQ(root.children.size(), 2u);
  const TreeNode& first = root.children[0];
  const TreeNode& second = root.children[1];
  const TreeNode& s = first.name == "s" ? first : second;
  const TreeNode& g = first.name == "s" ? second : first;
  ASSERT_EQ(s.children.size(), 1u);
  const TreeNode& f = s.children[0];
  if (first.name == "s") {
    EXPECT_EQ(s.inode, 1);
    EXPECT_EQ(f.inode, 2);
    EXPECT_EQ(g.inode, 3);
  } else {
    EXPECT_EQ(g.inode, 1);
    EXPECT_EQ(s.inode, 2);
    EXPECT_EQ(f.inode, 3);
  }
  EXPECT_EQ(f.parent, s.inode);
  EXPECT_EQ(s.parent, 0);
  EXPECT_EQ(g.parent, 0);
  EXPECT_EQ(g.content, (std::vector<std::uint8_t>{'2', '2'}));
  EXPECT_EQ(g.size, 2);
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
  TreeNode root = parse_tree(dir / "r");
  JsonValue document = to_json(root);
  for (const std::string& unit : {""s, "  "s}) {
    std::string path = dir / "out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    TextSink sink = make_fd_sink(fd);
    sink.drain_at = 1000;
    write_document(sink, root, unit);
    sink_flush(sink);
    ::close(fd);
    EXPECT_EQ(sink.error, 0);
    EXPECT_EQ(read_file(path), serialize(document, unit, "")) << "unit '" << unit << "'";
  }
}

}  // namespace
