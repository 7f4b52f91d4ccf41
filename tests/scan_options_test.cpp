// The scan's options beyond fsjson's own: a scan that follows no links
// (links as nodes with their targets, every node's identity in the file
// system), and a scan that goes on past the tree's faults, recording each
// in place. Both give the same result on one thread and many.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/run_tool.h"
#include "walk/file_status.h"
#include "walk/scan.h"
#include "walk/tree_cursor.h"

namespace fs = std::filesystem;

namespace {

// The cache dies when this returns, so callers can use only what the tree itself holds. The check
// on cycles is an EXPECT because a fatal ASSERT needs a function returning void.
FileTree scan_with(const std::string& path, const ScanOptions& options,
                   std::vector<ScanWarning>& warnings) {
  DescriptorCache cache(path, 64);
  std::vector<std::string> cycles;
  FileTree tree = scan_tree(path, options, cache, cycles, warnings);
  EXPECT_TRUE(cycles.empty());
  return tree;
}

// Both the scan's view and lstat's view of a node go through this one format, so a difference in a
// single field shows up as two unequal strings. The type is cast to int because the enumeration
// has no stream output of its own.
std::string describe(const std::string& path, std::filesystem::file_type type, const Metadata& meta,
                     const PhysicalFacts& facts, std::string_view target) {
  std::ostringstream row;
  row << path << " type " << static_cast<int>(type) << " mode " << meta.mode << " size "
      << meta.size << " owner " << meta.owner << ":" << meta.group << " mtime " << meta.mtime
      << " ctime " << meta.ctime << " device " << facts.device << " inode " << facts.inode
      << " links " << facts.links << " target " << target;
  return row.str();
}

// Each node as the scan has it, in pre-order. Access times are left out:
// the scan's reads move them.
std::vector<std::string> scanned_rows(const FileTree& tree) {
  std::vector<std::string> rows;
  visit_tree(tree, [&](const TreeCursor& cursor) {
    const PhysicalFacts* facts = physical_facts(tree, cursor.directory, *cursor.node);
    EXPECT_NE(facts, nullptr);
    // Stopping here avoids using the null pointer in the row below, and leaves the rows short, so
    // the caller's check on their number fails too.
    if (facts == nullptr) return Visit::stop;
    rows.push_back(describe(path_in_tree(tree, cursor.directory, cursor.node), cursor.node->type,
                            cursor.node->meta, *facts,
                            link_target(tree, cursor.directory, *cursor.node)));
    return Visit::go;
  });
  return rows;
}

// The same node as lstat and readlink have it.
std::string status_row(const std::string& path) {
  // Zeroed first, so that a failed lstat, which doesn't end the function, leaves fixed values to
  // describe rather than indeterminate ones.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  PhysicalFacts facts{status.st_dev, status.st_ino, status.st_nlink};
  std::string target;
  // The target is read for links alone, since read_symlink throws on anything else; other nodes
  // get an empty target, as the scan's rows must have too.
  if (S_ISLNK(status.st_mode)) target = fs::read_symlink(path).native();
  return describe(path, file_type_of(status), metadata_of(status), facts, target);
}

// Links of every kind, in several directories so that threads share the
// walk, and two names of one file.
void make_linked_tree(const std::string& root) {
  make_directory(root);
  write_file(root + "/file", "abc");
  ASSERT_EQ(::link((root + "/file").c_str(), (root + "/hard").c_str()), 0);
  make_symlink("file", root + "/to-file");
  make_symlink("sub0", root + "/to-dir");
  make_symlink("nowhere", root + "/dangling");
  // The target is longer than a file name may be, so it can be read as text but not resolved.
  make_symlink(std::string(3000, 'x'), root + "/long");
  for (int sub = 0; sub < 6; ++sub) {
    std::string dir = root + "/sub" + std::to_string(sub);
    make_directory(dir);
    // The sizes run from 0 to 5, so sub0/inner is an empty file.
    write_file(dir + "/inner", std::string(static_cast<std::size_t>(sub), 'i'));
    // The next links form a ring: sub0 points to sub1, and sub5 to sub0 because (5 + 1) % 6 is 0.
    // With the up links, a walk that followed them would come back to directories it had already
    // entered.
    make_symlink("../sub" + std::to_string((sub + 1) % 6), dir + "/next");
    make_symlink("..", dir + "/up");
  }
}

TEST(ScanOptions, PhysicalScanKeepsLinksAndIdentitiesOnEveryThreadCount) {
  TempDir dir;
  std::string root = dir / "r";
  make_linked_tree(root);
  std::vector<std::string> one_thread;
  // One thread must come first: its rows are what the later passes are compared with.
  for (std::size_t threads : {1U, 2U, 8U}) {
    SCOPED_TRACE(threads);
    std::vector<ScanWarning> warnings;
    FileTree tree = scan_with(
        root, {.threads = threads, .early_budget = std::size_t{1} << 20, .follow_links = false},
        warnings);
    EXPECT_TRUE(warnings.empty());
    std::vector<std::string> rows = scanned_rows(tree);
    // Every object of the tree once: 6 at the top, 3 in each sub, the root.
    ASSERT_EQ(rows.size(), 1 + 6 + 6 + 6 * 3);
    std::vector<std::string> expected;
    // The paths come from the scanned tree itself, so this comparison checks each node's facts but
    // can't notice a missing node; the count above does that. Both lists are in visiting order, so
    // neither needs sorting.
    visit_tree(tree, [&](const TreeCursor& cursor) {
      expected.push_back(status_row(path_in_tree(tree, cursor.directory, cursor.node)));
      return Visit::go;
    });
    EXPECT_EQ(rows, expected);
    if (threads == 1) one_thread = rows;
    EXPECT_EQ(rows, one_thread);
  }
  // Confirms that the fixture really has a file with two names, so the rows compared above
  // included a link count other than 1.
  struct stat file {};
  ASSERT_EQ(::lstat((root + "/file").c_str(), &file), 0);
  EXPECT_EQ(file.st_nlink, 2u);
}

// The descriptors open in the process's table.
std::size_t open_descriptors() {
  // Listing the directory opens a descriptor that is itself counted. It adds the same one to every
  // call, so differences between two counts still hold.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// However many threads walk it, and whichever tables they open in, the
// scan reads the same content, the cache it was given reaches every
// directory recorded, and no descriptor of the scan is left once the cache
// is gone.
TEST(ScanOptions, ThreadsLeaveTheCacheEveryDirectoryAndNoDescriptors) {
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  for (int top = 0; top < 5; ++top) {
    std::string upper = root + "/d" + std::to_string(top);
    make_directory(upper);
    for (int below = 0; below < 4; ++below) {
      std::string lower = upper + "/e" + std::to_string(below);
      make_directory(lower);
      // Sizes run from 0 (d0/e0) to 19 (d4/e3) with no repeat, so content attached to the wrong
      // file changes a row.
      write_file(lower + "/f", std::string(static_cast<std::size_t>(top * 4 + below), 'x'));
      make_directory(lower + "/g");
    }
  }
  // Taken before any scan, as the level that each pass must return to.
  std::size_t before = open_descriptors();
  std::vector<std::string> one_thread;
  // The element type is spelled out because plain integers would be int, and a non-constant int
  // can't be put in the braces of the options as a size without narrowing.
  for (std::size_t threads : std::initializer_list<std::size_t>{1, 2, 8}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> rows;
    {
      // The cache lives in this inner block so that it is destroyed before the descriptors are
      // counted; rows is declared outside because it is compared afterwards.
      DescriptorCache cache(root, 8);
      std::vector<std::string> cycles;
      std::vector<ScanWarning> warnings;
      FileTree tree = scan_tree(root, {.threads = threads, .early_budget = std::size_t{1} << 20},
                                cache, cycles, warnings);
      EXPECT_TRUE(cycles.empty());
      EXPECT_TRUE(warnings.empty());
      // The root, 5 d directories, and an e and a g for each of the 20 pairs: 46 in all.
      ASSERT_EQ(tree.directories.size(), 1 + 5 + 5 * 4 * 2);
      for (const DirectoryRecord& record : tree.directories) {
        // The pin ends with each turn of the loop, so this loop holds one at a time, and none
        // outlives the cache.
        PinnedDirectory pinned(cache, &record);
        struct stat status {};
        ASSERT_GE(pinned.fd, 0);
        ASSERT_EQ(::fstat(pinned.fd, &status), 0);
        // A valid descriptor isn't enough: device and inode must show that it is open on the
        // recorded directory. The extra parentheses keep the comma in the braces from splitting
        // the macro's arguments.
        EXPECT_EQ((DirectoryId{status.st_dev, status.st_ino}), record.id);
      }
      visit_tree(tree, [&](const TreeCursor& cursor) {
        std::string row = path_in_tree(tree, cursor.directory, cursor.node);
        // The space is added whenever content is held, even if empty, so such a file still differs
        // from one with none held.
        if (auto content = early_content(cursor.directory, *cursor.node)) {
          row.push_back(' ');
          row.append(content->begin(), content->end());
        }
        rows.push_back(row);
        return Visit::go;
      });
    }
    EXPECT_EQ(open_descriptors(), before);
    if (threads == 1) one_thread = rows;
    EXPECT_EQ(rows, one_thread);
    // The directories and the 20 f files: 46 + 20 = 66 rows.
    EXPECT_EQ(rows.size(), 1 + 5 + 5 * 4 * 3);
  }
}

// The root is not followed either; a link in /proc has no length of its
// own (its status says 0), so its target is read until it fits.
TEST(ScanOptions, PhysicalScanTakesALinkAtTheRootForALink) {
  TempDir dir;
  std::string root = dir / "r";
  make_directory(root);
  make_directory(root + "/sub0");
  make_symlink("sub0", root + "/to-dir");
  // Two names of 200 characters, each within the limit for one name, make a target of over 400
  // characters.
  std::string deep = root + "/" + std::string(200, 'd');
  make_directory(deep);
  make_directory(deep + "/" + std::string(200, 'e'));
  std::string opened = deep + "/" + std::string(200, 'e');
  // The descriptor must stay open until the loop ends, because its entry in /proc/self/fd is the
  // link under test. The scan runs in this same process, so "self" means the same table.
  int fd = ::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string root;
    std::string target;
  };
  for (const Case& test :
       {Case{root + "/to-dir", "sub0"}, Case{"/proc/self/fd/" + std::to_string(fd), opened}}) {
    SCOPED_TRACE(test.root);
    std::vector<ScanWarning> warnings;
    FileTree physical = scan_with(test.root, {.follow_links = false}, warnings);
    EXPECT_EQ(physical.root.type, fs::file_type::symlink);
    // The root has no directory above it, hence the null.
    EXPECT_EQ(link_target(physical, nullptr, physical.root), test.target);
    EXPECT_TRUE(physical.directories.empty());
    // The same path with default options gives the contrast: the link is resolved to a directory,
    // and no physical facts are kept for it.
    FileTree followed = scan_with(test.root, {}, warnings);
    EXPECT_EQ(followed.root.type, fs::file_type::directory);
    EXPECT_EQ(physical_facts(followed, nullptr, followed.root), nullptr);
    EXPECT_TRUE(warnings.empty());
  }
  ::close(fd);
}

// Serves for nodes and for warnings. The test joins it as "r/", path, tab, rest; in a warning,
// rest is the error message.
struct Node {
  std::string path;  // below the root
  std::string rest;  // type, mode, target
};

// The cases fill the members by position, so their order matters. The warnings may be listed in
// any order, since the test sorts them by node.
struct FaultCase {
  std::string name;
  std::function<void(const std::string&)> make;
  // Needed where the fault is a refused permission, because root passes such checks.
  bool as_nobody = false;
  bool physical = false;
  std::vector<Node> nodes;  // besides the root and the directories d0 to d3, each with a file f
  std::vector<Node> warnings;
};

// Runs the probe as a test's user would scan, from `dir`, on "r".
RunResult probe(const TempDir& dir, const TempDir& bin, const FaultCase& test, bool keep_going,
                int threads) {
  std::vector<std::string> argv = {bin / "scan_probe"};
  if (test.physical) argv.emplace_back("--physical");
  if (keep_going) argv.emplace_back("--keep-going");
  argv.push_back(std::to_string(threads));
  argv.emplace_back("r");
  RunOptions options;
  options.as_nobody = test.as_nobody;
  // With "r" relative to this directory, the output doesn't contain the temporary directory's
  // changing name.
  options.working_directory = dir.path.native();
  return run_command(argv, options);
}

// Drops the kind and the separator after it: "N\tr/d0\tdirectory\t755" gives
// "r/d0\tdirectory\t755". A matching line must have at least two characters, or substr throws.
std::vector<std::string> lines_of(const std::string& text, char kind) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == kind) lines.push_back(line.substr(2));
  }
  return lines;
}

TEST(ScanOptions, KeepGoingRecordsEachFaultInPlaceAndWalksTheRest) {
  const std::string loop = "Too many levels of symbolic links";
  const std::string denied = "Permission denied";
  const std::vector<FaultCase> cases = {
      {"link loops, followed",
       [](const std::string& root) {
         // A link to itself can't be resolved, so its status fails with the loop error.
         make_symlink("loop", root + "/d1/loop");
         make_symlink("loop", root + "/d3/loop");
       },
       false,
       false,
       {{"d1/loop", "unknown\t0"}, {"d3/loop", "unknown\t0"}},
       {{"d1/loop", loop}, {"d3/loop", loop}}},
      {"link loops, not followed",
       [](const std::string& root) { make_symlink("loop", root + "/d1/loop"); },
       false,
       true,
       {{"d1/loop", "symlink\t777\tloop"}},
       {}},
      {"directories that cannot be read",
       [](const std::string& root) {
         // Mode 311 lets others search the directory but not list it. The directory keeps its own
         // type and mode, and "hidden" gets no row.
         make_directory(root + "/d0/locked", 0311);
         write_file(root + "/d0/locked/hidden", "");
         make_directory(root + "/d2/locked", 0311);
       },
       true,
       false,
       {{"d0/locked", "directory\t311"}, {"d2/locked", "directory\t311"}},
       {{"d0/locked", denied}, {"d2/locked", denied}}},
      {"a directory that cannot be searched",
       [](const std::string& root) {
         make_directory(root + "/d2/closed");
         write_file(root + "/d2/closed/a", "");
         make_directory(root + "/d2/closed/b");
         // Done last, since an ordinary user can't create entries once search permission is gone.
         // Mode 644 still lets the names be listed, so a and b appear, but with type unknown.
         ASSERT_EQ(::chmod((root + "/d2/closed").c_str(), 0644), 0);
       },
       true,
       false,
       {{"d2/closed", "directory\t644"},
        {"d2/closed/a", "unknown\t0"},
        {"d2/closed/b", "unknown\t0"}},
       {{"d2/closed/a", denied}, {"d2/closed/b", denied}}},
  };
  TempDir bin;
  fs::copy_file(FSJSON_SCAN_PROBE, bin / "scan_probe");
  // Lets the user nobody execute the copy.
  fs::permissions(bin / "scan_probe", fs::perms(0755));
  for (const FaultCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    std::string root = dir / "r";
    make_directory(root);
    for (int sub = 0; sub < 4; ++sub) {
      make_directory(root + "/d" + std::to_string(sub));
      write_file(root + "/d" + std::to_string(sub) + "/f", "f");
    }
    test.make(root);
    RunResult one = probe(dir, bin, test, true, 1);
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> expected = {"r\tdirectory\t755"};
    for (int sub = 0; sub < 4; ++sub) {
      expected.push_back("r/d" + std::to_string(sub) + "\tdirectory\t755");
      expected.push_back("r/d" + std::to_string(sub) + "/f\tregular\t644");
    }
    for (const Node& node : test.nodes) expected.push_back("r/" + node.path + "\t" + node.rest);
    // Kept in the order printed, because the warnings are ordered by it below; a sorted copy is
    // used to compare the set.
    std::vector<std::string> nodes = lines_of(one.out, 'N');
    std::vector<std::string> sorted = nodes;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    // The warnings come in the order of their nodes.
    std::vector<std::string> warned;
    for (const Node& warning : test.warnings)
      warned.push_back("r/" + warning.path + "\t" + warning.rest);
    // The tab makes the whole path match: without it, "r/d2/closed" would also match
    // "r/d2/closed/a". A path not found gives the number of nodes, so it sorts last.
    auto position = [&nodes](const std::string& warning) {
      std::string path = warning.substr(0, warning.find('\t'));
      return std::find_if(
                 nodes.begin(), nodes.end(),
                 [&path](const std::string& node) { return node.starts_with(path + "\t"); }) -
             nodes.begin();
    };
    std::sort(warned.begin(), warned.end(), [&](const std::string& a, const std::string& b) {
      return position(a) < position(b);
    });
    EXPECT_EQ(lines_of(one.out, 'W'), warned);
    // Thread timing differs from run to run, so the comparison is repeated; it covers the full
    // text, including the order of nodes and warnings.
    for (int run = 0; run < 5; ++run) {
      RunResult many = probe(dir, bin, test, true, 8);
      ASSERT_EQ(many.out, one.out) << "run " << run;
    }
    // Without keep-going, the first fault in pre-order ends the scan.
    for (int threads : {1, 8}) {
      RunResult stopped = probe(dir, bin, test, false, threads);
      // With no fault there is nothing to stop at, so the output equals the keep-going one.
      // Otherwise the error line is the entire output, with no nodes before it, whichever thread
      // meets a fault first.
      if (warned.empty()) {
        EXPECT_EQ(stopped.out, one.out);
      } else {
        EXPECT_EQ(stopped.status, 1);
        EXPECT_EQ(stopped.out, "E\t" + warned.front() + "\n");
      }
    }
  }
}

}  // namespace
