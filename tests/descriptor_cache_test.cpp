// The cache of open directory descriptors on a small tree: which directory
// is closed when it is full, that a pinned one never is, that one closed is
// reached again, and that a directory replaced at its path is gone rather
// than taken for the one recorded.
#include "walk/descriptor_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture.h"
#include "walk/tree_node.h"

namespace fs = std::filesystem;

namespace {

// The tree r/{a/d,b,c}, recorded as a scan records it, with each
// directory's device and inode.
struct RecordedTree {
  std::string root;
  std::deque<TreeNode> nodes;
  std::deque<DirectoryRecord> records;  // r, a, b, c, d: parents first
  std::vector<std::string> names;
  std::vector<std::string> paths;
};

DirectoryId id_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {status.st_dev, status.st_ino};
}

void record_tree(RecordedTree& tree, const std::string& root) {
  tree.root = root;
  struct Level {
    const char* name;
    int parent;
  };
  for (Level level : {Level{"r", -1}, Level{"a", 0}, Level{"b", 0}, Level{"c", 0}, Level{"d", 1}}) {
    DirectoryRecord& record = tree.records.emplace_back();
    std::string path = root;
    if (level.parent >= 0) {
      DirectoryRecord& parent = tree.records[static_cast<std::size_t>(level.parent)];
      TreeNode& node = tree.nodes.emplace_back();
      node.name = level.name;
      record.parent = &parent;
      record.node = &node;
      record.depth = parent.depth + 1;
      path = tree.paths[static_cast<std::size_t>(level.parent)] + "/" + level.name;
    }
    make_directory(path);
    record.id = id_of(path);
    record.has_id = true;
    tree.names.emplace_back(level.name);
    tree.paths.push_back(path);
  }
}

std::size_t index_of(const RecordedTree& tree, std::string_view name) {
  for (std::size_t at = 0; at < tree.names.size(); ++at) {
    if (tree.names[at] == name) return at;
  }
  ADD_FAILURE() << "no directory " << name;
  return 0;
}

// Moves the directory aside and makes another, with the same directories
// below it, at its path.
void replace(const RecordedTree& tree, std::size_t at) {
  const std::string& path = tree.paths[at];
  fs::rename(path, path + ".old");
  for (const std::string& other : tree.paths) {
    if (other == path || other.starts_with(path + "/")) make_directory(other);
  }
}

// The open directories in the tree's order, each with its pins if it has any.
std::string open_ones(DescriptorCache& cache, const RecordedTree& tree) {
  std::string text;
  for (std::size_t at = 0; at < tree.records.size(); ++at) {
    auto found = cache.open.find(&tree.records[at]);
    if (found == cache.open.end()) continue;
    if (!text.empty()) text += ' ';
    text += tree.names[at];
    if (found->second.pins > 0) text += std::to_string(found->second.pins);
  }
  return text;
}

std::size_t descriptors_open() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// What a step does: pin the directory (reached), pin it and find it gone
// (ENOENT), unpin it, put another directory at its path, or remove it.
enum class Op { pin, gone, unpin, replace, remove };

struct Step {
  Op op;
  std::string_view directory;
  std::string_view open;  // the open ones after the step, as open_ones writes them
};

struct Case {
  std::string_view name;
  std::size_t capacity;
  std::vector<Step> steps;
};

const std::vector<Case> kCases = {
    {"the least recently used is closed first, and a pin counts as a use",
     3,
     {{Op::pin, "a", "r a1"},
      {Op::unpin, "a", "r a"},
      {Op::pin, "b", "r a b1"},
      {Op::unpin, "b", "r a b"},
      {Op::pin, "c", "r b c1"},
      {Op::unpin, "c", "r b c"},
      {Op::pin, "b", "r b1 c"},
      {Op::unpin, "b", "r b c"},
      {Op::pin, "a", "r a1 b"}}},
    {"a pinned directory stays open beyond the capacity until its last pin is given back",
     1,
     {{Op::pin, "a", "a1"},
      {Op::pin, "b", "a1 b1"},
      {Op::pin, "a", "a2 b1"},
      {Op::unpin, "a", "a1 b1"},
      {Op::unpin, "a", "b1"},
      {Op::unpin, "b", "b"}}},
    {"a closed directory is reached again from its nearest open ancestor",
     2,
     {{Op::pin, "d", "a d1"},
      {Op::unpin, "d", "a d"},
      {Op::pin, "b", "r b1"},
      {Op::unpin, "b", "r b"},
      {Op::pin, "d", "a d1"},
      {Op::unpin, "d", "a d"}}},
    {"a directory replaced or removed at its path, or below a replaced one, is gone",
     4,
     {{Op::replace, "b", ""},
      {Op::gone, "b", "r"},
      {Op::replace, "a", "r"},
      {Op::gone, "d", "r"},
      {Op::remove, "c", "r"},
      {Op::gone, "c", "r"}}},
    {"one still open is the directory recorded, wherever it went",
     1,
     {{Op::pin, "a", "a1"},
      {Op::unpin, "a", "a"},
      {Op::replace, "r", "a"},
      {Op::gone, "b", "a"},
      {Op::pin, "a", "a1"},
      {Op::unpin, "a", "a"}}},
};

TEST(DescriptorCache, ClosesReachesAgainAndChecksEachDirectory) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    RecordedTree tree;
    record_tree(tree, dir / "r");
    std::size_t before = descriptors_open();
    {
      DescriptorCache cache(tree.root, test.capacity);
      for (std::size_t number = 0; number < test.steps.size(); ++number) {
        const Step& step = test.steps[number];
        SCOPED_TRACE("step " + std::to_string(number) + " on " + std::string(step.directory));
        std::size_t at = index_of(tree, step.directory);
        const DirectoryRecord* record = &tree.records[at];
        switch (step.op) {
          case Op::pin:
            ASSERT_GE(cache_pin(cache, record), 0) << std::strerror(errno);
            break;
          case Op::gone:
            errno = 0;
            ASSERT_EQ(cache_pin(cache, record), -1);
            EXPECT_EQ(errno, ENOENT);
            break;
          case Op::unpin:
            cache_unpin(cache, record);
            break;
          case Op::replace:
            replace(tree, at);
            break;
          case Op::remove:
            fs::remove_all(tree.paths[at]);
            break;
        }
        EXPECT_EQ(open_ones(cache, tree), step.open);
        // Each descriptor held is its directory, and none is held besides.
        for (const auto& [directory, entry] : cache.open) {
          struct stat status {};
          ASSERT_EQ(::fstat(entry.fd, &status), 0);
          EXPECT_EQ((DirectoryId{status.st_dev, status.st_ino}), directory->id);
        }
        EXPECT_EQ(descriptors_open(), before + cache.open.size());
      }
    }
    EXPECT_EQ(descriptors_open(), before);
  }
}

}  // namespace
