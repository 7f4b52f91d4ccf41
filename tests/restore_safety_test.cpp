// fsjson-restore never writes through a symbolic link planted beside its
// destination: a link put at the staging directory's name before it is
// made, or in place of the new directory just after, is neither followed nor
// renamed into place; and a look-alike swapped in for the staging directory
// just before the rename never reaches the destination. The interposer acts
// at the exact moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/node_text.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct Planted {
  const char* what;
  const char* plant;
  std::string document;
  int status;
  std::string err;
  // Besides the planted link, where one is left; "{staging}" stands for the
  // look-alike's random name.
  std::vector<std::string> parent_entries;
};

TEST(RestoreSafety, SymbolicLinkPlantedBesideTheDestination) {
  std::string tree = directory_text(
      "root", file_text("f", "[120]") + "," + directory_text("sub", file_text("g", "[121]")));
  std::string file = file_text("root", "[120]");
  const std::vector<Planted> cases = {
      {"a directory root, link there first", "before", tree, 0, "", {"dest"}},
      {"a file root, link there first", "before", file, 0, "", {"dest"}},
      {"a directory root, swapped for a link once made",
       "after",
       tree,
       1,
       "fsjson-restore: \"{dest}\": the staging directory made beside it was replaced by "
       "something else\n",
       {"moved-away"}},
      {"a file root, swapped for a link once made",
       "after",
       file,
       1,
       "fsjson-restore: \"{dest}\": the staging directory made beside it was replaced by "
       "something else\n",
       {"moved-away"}},
      {"a directory root, its staging directory swapped before the rename",
       "rename",
       tree,
       0,
       "",
       {"dest", "moved-away", "{staging}"}},
      {"a file root, its staging directory swapped before the rename",
       "rename",
       file,
       0,
       "",
       {"dest", "moved-away", "{staging}"}},
  };
  for (const Planted& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    write_file(dir / "doc.json", test.document);
    make_directory(dir / "parent");
    make_directory(dir / "outside");
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + FSJSON_RESTORE_PRELOAD,
                   "FSJSON_PLANT=" + std::string(test.plant),
                   "FSJSON_PLANT_DIR=" + (dir / "parent"),
                   "FSJSON_PLANT_TARGET=" + (dir / "outside"),
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    RunResult result = run_restore({dir / "doc.json", dir / "parent/dest"}, options);
    std::string err = test.err;
    if (auto at = err.find("{dest}"); at != std::string::npos) {
      err.replace(at, 6, dir / "parent/dest");
    }
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(entries(dir / "outside"), std::vector<std::string>{});
    // The planted link stays where it was put, pointing where it pointed.
    std::vector<std::string> left;
    for (const std::string& name : entries(dir / "parent")) {
      std::string path = dir / ("parent/" + name);
      if (fs::is_symlink(path)) {
        EXPECT_EQ(fs::read_symlink(path), dir / "outside");
      } else {
        left.push_back(name.starts_with(".fsjson-restore-") ? "{staging}" : name);
      }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, test.parent_entries);
    if (test.status == 0) {
      EXPECT_FALSE(fs::is_symlink(dir / "parent/dest"));
      EXPECT_EQ(read_file(dir / (fs::is_directory(dir / "parent/dest") ? "parent/dest/f"
                                                                       : "parent/dest")),
                "x");
    }
  }
}

}  // namespace
