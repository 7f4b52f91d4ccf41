/*
 * Turns the argument vector into a CommandLine that says what to do. The arguments are walked
 * once: options set fields or end the walk, and the rest gather as operands, whose count is
 * checked only after the last one. Errors come back as a finished message in the result; nothing
 * is printed here.
 */
#include "restore/command_line.h"

#include <vector>

#include "json/message_quote.h"

namespace {

constexpr std::string_view kUsage = "usage: fsjson-restore [--owners] DOCUMENT DEST";

// The message is one whole line, program name and usage included, so the caller can write it out
// as it stands.
CommandLine usage_error(const std::string& what) {
  CommandLine line;
  line.action = Action::usage_error;
  line.error = "fsjson-restore: " + what + "; " + std::string(kUsage) + "\n";
  return line;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Operands and options may be mixed: `DOC --owners DEST` works. An empty argument counts as an
    // operand, and after `--` so does a name such as `-x`.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      operands.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--owners") {
      line.owners = true;
    } else if (arg == "--help") {
      // Ends the walk at once, so later arguments are not checked and no operands are needed; an
      // unknown option before it is still an error.
      line.action = Action::help;
      return line;
    } else if (arg == "--version") {
      line.action = Action::version;
      return line;
    } else {
      return usage_error("unknown option " + quote_for_message(arg));
    }
  }
  if (operands.size() != 2) return usage_error("expected DOCUMENT and DEST");
  line.document = operands[0];
  line.destination = operands[1];
  return line;
}

std::string_view help_text() {
  return "Usage: fsjson-restore [--owners] DOCUMENT DEST\n"
         "Build the tree an fsjson document describes at DEST.\n"
         "\n"
         "DOCUMENT is a file, or - for standard input, holding one document as fsjson\n"
         "writes it, in either layout, with or without its leading count and \"Compact\n"
         "mode\" line. DEST must not exist; its parent must. The root node becomes DEST\n"
         "(a directory, a regular file or a FIFO) with everything below it, with the\n"
         "permission bits and the modification and access times of the document;\n"
         "ctime cannot be set. The tree is built in a private staging directory\n"
         "(.fsjson-restore-XXXXXX) beside DEST and renamed into place once the whole\n"
         "document has been read; on an error or SIGINT, SIGTERM or SIGHUP nothing is\n"
         "left.\n"
         "\n"
         "  --owners   also set owner and group from the document (needs root)\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Exit status: 0 when every node was restored; 1 on an error, with nothing at\n"
         "DEST; 2 when the tree was restored but some nodes (sockets, devices, files\n"
         "without content, ...) could not be, or not with the times or owners of the\n"
         "document: each is listed on standard error; 128 + the signal when one\n"
         "stopped the run.\n";
}
