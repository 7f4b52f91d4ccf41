// Every ```console block of the README, run against the tree it describes:
// "$ " starts a command, "> " continues it, the lines after it are its output.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/run_tool.h"

namespace {

struct Recipe {
  std::string command;
  std::string output;
};

std::vector<Recipe> console_recipes(const std::string& markdown) {
  std::vector<Recipe> recipes;
  std::istringstream lines(markdown);
  bool in_console = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      in_console = !in_console && line == "```console";
      continue;
    }
    if (!in_console) continue;
    if (line.starts_with("$ ")) {
      recipes.push_back({line.substr(2), ""});
    } else if (line.starts_with("> ") && !recipes.empty() && recipes.back().output.empty()) {
      recipes.back().command += '\n';
      recipes.back().command += line.substr(2);
    } else if (!recipes.empty()) {
      recipes.back().output += line + "\n";
    }
  }
  return recipes;
}

TEST(ReadmeRecipes, EachGivesTheOutputShown) {
  TempDir dir;
  make_directory(dir / "demo");
  make_directory(dir / "demo/notes");
  write_file(dir / "demo/hello.txt", "hello, world\n");
  write_file(dir / "demo/notes/todo.txt", "buy milk\n");
  std::string log;
  for (int line = 0; line < 250; ++line) log += "log line\n";
  write_file(dir / "demo/notes/big.log", log);

  std::vector<Recipe> recipes = console_recipes(read_file(FSJSON_README));
  ASSERT_GE(recipes.size(), 5u);
  std::string binary_dir = std::filesystem::path(FSJSON_BINARY).parent_path();
  for (const Recipe& recipe : recipes) {
    RunOptions options;
    options.working_directory = dir.path;
    std::string script = "PATH='";
    script += binary_dir;
    script += "':\"$PATH\"\n";
    script += recipe.command;
    RunResult result = run_command({"sh", "-c", script}, options);
    EXPECT_EQ(result.out, recipe.output) << recipe.command << "\n" << result.err;
    EXPECT_EQ(result.status, 0) << recipe.command;
  }
}

}  // namespace
