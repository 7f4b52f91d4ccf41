#include "lines/command_line.h"

#include <vector>

#include "json/message_quote.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fsjson-lines [--content|--no-digest] [--stable] [--relative] [--physical] "
    "[--keep-going] [--tree PATH|DOCUMENT|-]";

LinesCommandLine usage_error(const std::string& what) {
  LinesCommandLine line;
  line.action = LinesAction::usage_error;
  line.error = "fsjson-lines: " + what + "; " + std::string(kUsage) + "\n";
  return line;
}

}  // namespace

LinesCommandLine parse_lines_command_line(int argc, const char* const* argv) {
  LinesCommandLine line;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      operands.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--content") {
      line.options.content = true;
    } else if (arg == "--stable") {
      line.options.stable = true;
    } else if (arg == "--no-digest") {
      line.options.digest = false;
    } else if (arg == "--relative") {
      line.options.relative = true;
    } else if (arg == "--physical") {
      line.physical = true;
    } else if (arg == "--keep-going") {
      line.keep_going = true;
    } else if (arg == "--tree") {
      if (i + 1 == argc) return usage_error("--tree needs a PATH");
      if (line.from_tree) return usage_error("--tree given twice");
      line.from_tree = true;
      line.tree = argv[++i];
    } else if (arg == "--help") {
      line.action = LinesAction::help;
      return line;
    } else if (arg == "--version") {
      line.action = LinesAction::version;
      return line;
    } else {
      return usage_error("unknown option " + quote_for_message(arg));
    }
  }
  if (!line.options.digest && !line.from_tree) return usage_error("--no-digest needs --tree");
  if (line.physical && !line.from_tree) return usage_error("--physical needs --tree");
  if (line.keep_going && !line.from_tree) return usage_error("--keep-going needs --tree");
  if (!line.options.digest && line.options.content) {
    return usage_error("--content and --no-digest exclude each other");
  }
  if (line.from_tree && !operands.empty()) return usage_error("--tree takes no DOCUMENT");
  if (line.from_tree && line.tree.empty()) return usage_error("--tree needs a PATH");
  if (operands.size() > 1) return usage_error("expected at most one DOCUMENT");
  if (!operands.empty()) line.document = operands[0];
  return line;
}

std::string_view lines_help_text() {
  return "Usage: fsjson-lines [--content] [--stable] [--relative] [DOCUMENT|-]\n"
         "       fsjson-lines --tree PATH [--content|--no-digest] [--stable] [--relative]\n"
         "                    [--physical] [--keep-going]\n"
         "Write an fsjson document as JSON Lines: one object a line for every node,\n"
         "in the document's order; with --tree, the lines of the tree at PATH, read\n"
         "directly, the same as `fsjson -c PATH | fsjson-lines` for a tree that does\n"
         "not change meanwhile.\n"
         "\n"
         "DOCUMENT is a file, or - (the default) for standard input, holding one\n"
         "document as fsjson writes it, in either layout, with or without its leading\n"
         "count and \"Compact mode\" line. Each line has \"path\" (the names joined with\n"
         "/ from the root's), then every member of the node but \"children\", with\n"
         "\"sha256\" (the hex SHA-256 of the content, null where content is null) in\n"
         "place of \"content\". Nothing is written unless the whole document is valid.\n"
         "Lines are always UTF-8: in a name that is not, each byte outside a valid\n"
         "character is written as U+F700 + byte (U+F780-U+F7FF), as is each byte of\n"
         "a name's own character of that range; see fsjson-lines(1).\n"
         "\n"
         "  --content     keep \"content\", the array of bytes, instead of \"sha256\"\n"
         "  --stable      leave out atime, ctime, inode and parent, which change when\n"
         "                nothing real did, and device and file_inode, which a copy\n"
         "                changes, so that sorted lines of two snapshots diff\n"
         "  --relative    paths relative to the root, whose own path is \".\", so that\n"
         "                snapshots under two root names join on \"path\"\n"
         "  --tree PATH   read the tree at PATH (following links) instead of a document\n"
         "  --no-digest   with --tree: read no content, and leave \"sha256\" out\n"
         "  --physical    with --tree: follow no link, PATH included; a link is a line\n"
         "                of type \"symlink\" with its \"target\", and every line has the\n"
         "                file system's \"device\", \"file_inode\" and \"links\"\n"
         "  --keep-going  with --tree: a directory that cannot be listed and an entry\n"
         "                that cannot be examined (a link loop) are warnings, their\n"
         "                lines still written, the rest walked; the status is then 1\n"
         "  --help        print this help and exit\n"
         "  --version     print the version and exit\n"
         "\n"
         "Exit status: 0 when every line was written; 1 on an error (a usage error, a\n"
         "document that cannot be read or is not valid, a tree that cannot be read,\n"
         "standard output that cannot be written), with one line on standard error.\n"
         "With --tree, a directory cycle and a file that kept changing as it was read\n"
         "(its \"sha256\" null) are warnings on standard error, status unchanged;\n"
         "so are, with --keep-going, the tree's faults, but then the status is 1.\n";
}
