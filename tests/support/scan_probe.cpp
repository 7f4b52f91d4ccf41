// Scans a tree and prints what the scan made of it, for tests that scan as
// another user than the one running them:
//
//   scan_probe [--physical] [--keep-going] THREADS PATH
//
// One line a node in pre-order, "N path type mode" (and a link's target in
// a physical scan), then "W path reason" for each warning, tab-separated.
// A scan that ends at an error prints "E path reason" instead of the nodes
// and exits 1.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "document/file_type.h"
#include "walk/scan.h"
#include "walk/tree_cursor.h"

int main(int argc, char** argv) {
  ScanOptions options;
  options.early_budget = std::size_t{1} << 20;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
    if (std::string_view(argv[at]) == "--physical") options.follow_links = false;
    if (std::string_view(argv[at]) == "--keep-going") options.keep_going = true;
  }
  if (argc - at != 2) {
    std::fprintf(stderr, "usage: scan_probe [--physical] [--keep-going] THREADS PATH\n");
    return 2;
  }
  options.threads = std::strtoul(argv[at], nullptr, 10);
  std::string path = argv[at + 1];
  DescriptorCache cache(path, 64);
  std::vector<std::string> cycles;
  std::vector<ScanWarning> warnings;
  FileTree tree;
  try {
    tree = scan_tree(path, options, cache, cycles, warnings);
  } catch (const std::filesystem::filesystem_error& error) {
    std::printf("E\t%s\t%s\n", error.path1().c_str(), error.code().message().c_str());
    return 1;
  }
  visit_tree(tree, [&tree](const TreeCursor& cursor) {
    const TreeNode& node = *cursor.node;
    std::printf("N\t%s\t%s\t%o", path_in_tree(tree, cursor.directory, &node).c_str(),
                std::string(file_type_to_string(node.type)).c_str(), node.meta.mode);
    if (node.type == std::filesystem::file_type::symlink) {
      std::printf("\t%s", std::string(link_target(tree, cursor.directory, node)).c_str());
    }
    std::printf("\n");
    return Visit::go;
  });
  for (const ScanWarning& warning : warnings) {
    std::printf("W\t%s\t%s\n", warning.path.c_str(),
                std::generic_category().message(warning.error).c_str());
  }
  return 0;
}
