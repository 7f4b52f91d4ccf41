// Every ```console block of the README and of doc/lines.md, run against the
// tree they describe: "$ " starts a command, "> " continues it, the lines
// after it are its output; each runs in bash, in the same directory as the
// ones before it on its page, each page on a tree of its own.
// And the README's first run, on the checkout itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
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

// The access and status-change times are the two values no fixture can fix:
// the system sets them as the recipes run. Their digits are left out of the
// comparison; every other byte counts.
std::string without_system_times(const std::string& text) {
  static const std::regex kTime(R"re(("(?:atime|ctime)": ?)[0-9]+)re");
  return std::regex_replace(text, kTime, "$1T");
}

// Runs the page's recipes on a new tree of the README's and checks that
// there are at least `minimum` of them.
void run_recipes(const std::string& page, std::size_t minimum) {
  TempDir dir;
  make_directory(dir / "demo");
  make_directory(dir / "demo/notes");
  write_file(dir / "demo/hello.txt", "hello, world\n");
  write_file(dir / "demo/notes/todo.txt", "buy milk\n");
  std::string log;
  for (int line = 0; line < 250; ++line) log += "log line\n";
  write_file(dir / "demo/notes/big.log", log);
  ASSERT_EQ(::chown((dir / "demo/hello.txt").c_str(), 1000, 1000), 0);
  set_times(dir / "demo/hello.txt", 1797800230);

  std::vector<Recipe> recipes = console_recipes(read_file(page));
  ASSERT_GE(recipes.size(), minimum) << page;
  std::string binary_dir = std::filesystem::path(FSJSON_BINARY).parent_path();
  for (const Recipe& recipe : recipes) {
    RunOptions options;
    options.working_directory = dir.path;
    std::string script = "PATH='";
    script += binary_dir;
    script += "':\"$PATH\"\n";
    script += recipe.command;
    RunResult result = run_command({"bash", "-c", script}, options);
    EXPECT_EQ(without_system_times(result.out), without_system_times(recipe.output))
        << page << ": " << recipe.command << "\n"
        << result.err;
    // diff says with 1 that its inputs differ, which is what its recipe shows.
    int expected_status = recipe.command.starts_with("diff ") && !recipe.output.empty() ? 1 : 0;
    EXPECT_EQ(result.status, expected_status) << page << ": " << recipe.command;
  }
}

TEST(ReadmeRecipes, EachGivesTheOutputShown) { run_recipes(FSJSON_README, 12); }

TEST(LinesPageRecipes, EachGivesTheOutputShown) { run_recipes(FSJSON_LINES_PAGE, 13); }

// The README's build-and-run line shows the tool on something every checkout
// has, and what it prints fits an 80 x 24 terminal.
TEST(ReadmeFirstRun, FitsOnAScreen) {
  static const std::regex kRunLine(R"re(^    .*cmake -S \. -B build .*&& \./build/fsjson( .*)$)re");
  std::istringstream lines(read_file(FSJSON_README));
  std::string arguments;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kRunLine)) arguments = match[1];
  }
  ASSERT_FALSE(arguments.empty()) << "no build-and-run line in the README";

  RunOptions options;
  options.working_directory = std::filesystem::path(FSJSON_README).parent_path();
  RunResult result = run_command({"sh", "-c", std::string(FSJSON_BINARY) + arguments}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.out.empty());
  std::size_t rows = 0;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);)
    rows += line.empty() ? 1 : (line.size() + 79) / 80;
  EXPECT_LE(rows, 24u) << result.out;
}

}  // namespace
