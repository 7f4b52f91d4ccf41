/*
 * Turns the arguments of fsjson-lines into one LinesCommandLine and writes the --help text. One
 * table, kOptions, drives both: the parser finds an option there and calls its apply function, and
 * the help prints the same rows in the same order. Parsing runs in two stages: a loop that takes
 * arguments one by one and stops at the first error, then checks between options, which wait until
 * the last argument is read so that options may come in any order. Every refusal goes through
 * usage_error, which picks the synopsis and exit status from the options seen so far.
 */
#include "lines/command_line.h"

#include <array>
#include <cstddef>
#include <vector>

#include "json/message_quote.h"
#include "snapshot_diff/member_choice.h"

namespace {

// The forms of the command line, each with its synopsis, in --help's order.
enum class LinesForm : std::uint8_t { document, tree, diff };

// Indexed by the value of LinesForm, so the order here must be that of the enum: usage_error casts
// form_of's result straight to an index. Each entry is one line without breaks, because
// usage_error prints it as it stands and only the help wraps it.
constexpr std::array<std::string_view, 3> kSynopses = {
    "fsjson-lines [--content] [--stable] [--relative] [DOCUMENT|-]",
    "fsjson-lines --tree PATH [--content|--no-digest] [--stable] [--relative] [--physical] "
    "[--keep-going] [--one-file-system] [--exclude PATTERN]... [--reuse OLD]",
    "fsjson-lines --diff OLD [--ignore MEMBER,...] [--compare MEMBER,...] NEW|--tree PATH "
    "[--no-digest] [--stable] [--relative] [--physical] [--keep-going] [--one-file-system] "
    "[--exclude PATTERN]... [--reuse OLD]",
};

// What an option does to the command line: empty, or why it is refused.
using ApplyOption = std::string (*)(LinesCommandLine& line, std::string_view value);

// One row of kOptions. The name is matched whole, dashes included. An apply function is a lambda
// without captures, so it converts to a plain function pointer; what it learns must go into the
// line it is given.
struct LinesOption {
  std::string_view name;
  std::string_view value;  // what its value is called in --help, or empty: it takes none
  bool tree_only;          // refused without --tree
  std::string_view help;   // one paragraph, wrapped by --help
  ApplyOption apply;
};

// Why --exclude's PATTERN can match no entry, or empty: each part of a
// path below PATH is a name, never empty, "." or "..".
std::string never_matches(std::string_view pattern) {
  // Tested apart from the loop, which would also refuse an empty pattern but with the message
  // about path parts.
  if (pattern.empty()) return "--exclude needs a PATTERN";
  for (std::size_t at = 0;;) {
    std::size_t end = pattern.find('/', at);
    // At the last part `end` is npos, and substr cuts the huge count down to what is left. For
    // "a/" the parts are "a" and then, from position 2, an empty one, so a trailing slash is
    // refused, as are a leading and a doubled one.
    std::string_view part = pattern.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") {
      return "--exclude " + quote_for_message(pattern) +
             " matches nothing: no path below PATH has an empty, . or .. part";
    }
    if (end == std::string_view::npos) return {};
    at = end + 1;
  }
}

// In --help's order.
constexpr std::array kOptions = {
    LinesOption{"--content", "", false,
                "keep \"content\", the array of bytes, instead of \"sha256\"",
                [](LinesCommandLine& line, std::string_view) {
                  line.options.content = true;
                  return std::string();
                }},
    LinesOption{"--stable", "", false,
                "leave out atime, ctime, inode and parent, which change when nothing real did, "
                "and device and file_inode, which a copy changes, so that sorted lines of two "
                "snapshots diff",
                [](LinesCommandLine& line, std::string_view) {
                  line.options.stable = true;
                  return std::string();
                }},
    LinesOption{"--relative", "", false,
                "paths relative to the root, whose own path is \".\", so that snapshots under "
                "two root names join on \"path\"",
                [](LinesCommandLine& line, std::string_view) {
                  line.options.relative = true;
                  return std::string();
                }},
    LinesOption{"--tree", "PATH", false,
                "read the tree at PATH (following links) instead of a document",
                [](LinesCommandLine& line, std::string_view path) {
                  // A second --tree is refused rather than replacing the first path. The plain
                  // switches have no such test, since setting the same flag twice changes nothing.
                  if (line.from_tree) return std::string("--tree given twice");
                  // Reached by --tree= or by an empty argument after --tree; a missing argument is
                  // refused earlier, in the parser's loop.
                  if (path.empty()) return std::string("--tree needs a PATH");
                  line.from_tree = true;
                  line.tree = path;
                  return std::string();
                }},
    LinesOption{"--no-digest", "", true, "with --tree: read no content, and leave \"sha256\" out",
                [](LinesCommandLine& line, std::string_view) {
                  line.options.digest = false;
                  return std::string();
                }},
    LinesOption{"--physical", "", true,
                "with --tree: follow no link, PATH included; a link is a line of type "
                "\"symlink\" with its \"target\", and every line has the file system's "
                "\"device\", \"file_inode\" and \"links\", the times' nanoseconds "
                "\"mtime_ns\" and \"ctime_ns\", the second the run began, \"run_start\", and in "
                "\"mode\" the setuid, setgid and sticky bits too",
                [](LinesCommandLine& line, std::string_view) {
                  line.physical = true;
                  return std::string();
                }},
    LinesOption{"--keep-going", "", true,
                "with --tree: a directory that cannot be listed and an entry that cannot be "
                "examined (a link loop) are warnings, their lines still written, the rest "
                "walked; the status is then 1",
                [](LinesCommandLine& line, std::string_view) {
                  line.keep_going = true;
                  return std::string();
                }},
    LinesOption{"--one-file-system", "", true,
                "with --tree: a directory on another file system than PATH (a mount point) "
                "is written but not entered, as find -xdev has it",
                [](LinesCommandLine& line, std::string_view) {
                  line.one_file_system = true;
                  return std::string();
                }},
    LinesOption{"--exclude", "PATTERN", true,
                "with --tree, repeatable: leave out each entry the shell glob PATTERN matches, "
                "and all below it: without a / its name (--exclude '*.o'), with one its path "
                "relative to PATH (--exclude 'src/*/build'), where * matches no /",
                [](LinesCommandLine& line, std::string_view pattern) {
                  if (std::string refused = never_matches(pattern); !refused.empty()) {
                    return refused;
                  }
                  // Patterns add up in the order given, each copied into a string of its own.
                  line.exclude.emplace_back(pattern);
                  return std::string();
                }},
    LinesOption{"--reuse", "OLD", true,
                "with --tree and --physical: a regular file's digest is taken from OLD, lines "
                "an earlier --tree --physical run wrote (--reuse=- for standard input), when "
                "its line there proves the file unchanged: the same device, file_inode, size, "
                "mtime and ctime to the nanosecond, its ctime at least 3 seconds before OLD's "
                "run_start; the lines are those a run without it writes",
                [](LinesCommandLine& line, std::string_view old) {
                  if (line.reusing) return std::string("--reuse given twice");
                  if (old.empty()) return std::string("--reuse needs an OLD");
                  line.reusing = true;
                  line.reuse = old;
                  return std::string();
                }},
    LinesOption{
        "--diff", "OLD", false,
        "compare the lines file OLD (--diff=- for standard input) with the lines file NEW, or "
        "with the tree at PATH read as --tree reads it (every file read again): a line "
        "for each path that differs, with \"path\", \"change\" (\"new\", \"gone\", "
        "\"changed\", or \"moved\" for a gone and a new path of the same \"device\" "
        "and \"file_inode\", with \"from\"), \"members\" (the names of the values "
        "that differ), \"old\" and \"new\"; in NEW's order, then the gone paths in "
        "OLD's. Compared: the members both sides have but atime, ctime, ctime_ns, device, "
        "file_inode, inode, mtime_ns, name, parent and run_start",
        [](LinesCommandLine& line, std::string_view old) {
          if (line.diff) return std::string("--diff given twice");
          if (old.empty()) return std::string("--diff needs OLD");
          // Set once the option has been applied, unlike Parse::diff, which is known before the
          // first option is read.
          line.diff = true;
          line.old_lines = old;
          return std::string();
        }},
    LinesOption{"--ignore", "MEMBER,...", false,
                "with --diff, repeatable: leave these members out of the comparison",
                [](LinesCommandLine& line, std::string_view list) {
                  std::string refused = add_member_list(line.ignore, list);
                  // The same helper reads the lists of --ignore and --compare, so its message gets
                  // the option's name put in front here.
                  return refused.empty() ? refused : "--ignore: " + refused;
                }},
    LinesOption{"--compare", "MEMBER,...", false,
                "with --diff, repeatable: compare these members too",
                [](LinesCommandLine& line, std::string_view list) {
                  std::string refused = add_member_list(line.compare, list);
                  return refused.empty() ? refused : "--compare: " + refused;
                }},
    LinesOption{"--help", "", false, "print this help and exit",
                [](LinesCommandLine& line, std::string_view) {
                  // An action other than write ends parsing at once: after --help nothing more is
                  // read and no check between options runs, but an error before it is still
                  // reported first.
                  line.action = LinesAction::help;
                  return std::string();
                }},
    LinesOption{"--version", "", false, "print the version and exit",
                [](LinesCommandLine& line, std::string_view) {
                  line.action = LinesAction::version;
                  return std::string();
                }},
};

// Exact match, no abbreviations. The pointer returned is into kOptions itself, which the parser
// relies on to work out the option's index.
const LinesOption* find_option(std::string_view name) {
  for (const LinesOption& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The command line as parsed so far: which options were given, for the
// checks that come once all are known.
struct Parse {
  LinesCommandLine line;
  // Runs parallel to kOptions: given[i] is true once option i has been seen, even when its value
  // is then refused.
  std::array<bool, kOptions.size()> given{};
  std::vector<std::string> operands;
  bool diff = false;  // --diff is among the options, wherever it comes
};

// A name that is not in kOptions gives false and no error, so a name spelled here must change
// together with its row in the table.
bool was_given(const Parse& parse, std::string_view name) {
  for (std::size_t at = 0; at < kOptions.size(); ++at) {
    if (kOptions[at].name == name) return parse.given[at];
  }
  return false;
}

// The form the command line takes: the tree's once --tree or an option of
// it is given.
LinesForm form_of(const Parse& parse) {
  // Comes before the test for --tree because a comparison may have a --tree too, and is still a
  // comparison.
  if (parse.diff) return LinesForm::diff;
  if (was_given(parse, "--tree")) return LinesForm::tree;
  for (std::size_t at = 0; at < kOptions.size(); ++at) {
    // Lets "--physical" without --tree be refused with the tree's synopsis, which shows where the
    // option belongs, and not with the document's.
    if (parse.given[at] && kOptions[at].tree_only) return LinesForm::tree;
  }
  return LinesForm::document;
}

LinesCommandLine usage_error(const Parse& parse, const std::string& what) {
  // A fresh record, so that nothing from the options parsed so far goes along with the error;
  // action, error and error_status are all that differ from the defaults.
  LinesCommandLine line;
  line.action = LinesAction::usage_error;
  line.error = "fsjson-lines: " + what +
               "; usage: " + std::string(kSynopses[static_cast<std::size_t>(form_of(parse))]) +
               "\n";
  // As diff's: a usage error of a comparison is trouble.
  line.error_status = form_of(parse) == LinesForm::diff ? 2 : 1;
  return line;
}

// Whether --diff is among the options: its usage errors are 2 from the first.
bool asks_diff(int argc, const char* const* argv) {
  // Reads the raw arguments without telling values from options. That agrees with the parser,
  // which refuses a separate value beginning with "-": in "--tree --diff" the second word is not a
  // path. "--exclude=--diff" does not match, as it begins otherwise.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--diff" || arg.starts_with("--diff=")) return true;
  }
  return false;
}

// The checks of a --diff command line, once the others passed.
LinesCommandLine check_diff(Parse& parse) {
  LinesCommandLine& line = parse.line;
  if (line.options.content) return usage_error(parse, "--content and --diff exclude each other");
  // NEW is the tree here, so no operand is left to take, and line.document keeps its default "-"
  // without meaning standard input.
  if (line.from_tree) {
    if (!parse.operands.empty()) return usage_error(parse, "--diff OLD --tree takes no NEW");
    // Standard input can be read through once, so two options cannot both name it. The test is
    // needed in this branch alone, as --reuse without --tree has been refused already.
    if (line.reusing && line.reuse == "-" && line.old_lines == "-") {
      return usage_error(parse, "standard input can be --diff's OLD or --reuse's, not both");
    }
    return line;
  }
  // With two lines files there is no tree whose lines these options could shape. --no-digest needs
  // no test of its own, since the check of the tree's options has refused it.
  if (line.options.stable) return usage_error(parse, "--stable with --diff needs --tree");
  if (line.options.relative) return usage_error(parse, "--relative with --diff needs --tree");
  // None is refused as well as two: a missing NEW does not fall back to standard input as a
  // missing DOCUMENT does.
  if (parse.operands.size() != 1) {
    return usage_error(parse, "--diff OLD needs one NEW or --tree PATH");
  }
  line.document = parse.operands[0];
  if (line.document == "-" && line.old_lines == "-") {
    return usage_error(parse, "standard input can be OLD or NEW, not both");
  }
  return line;
}

// Appends `words` to `text` wrapped to lines of at most kWidth columns, the
// first after `first`, the others after `indent`; a `first` wider than
// `indent` is a line of its own. A space inside [...] or (...) breaks no
// line, so that an option stays with its value.
constexpr std::size_t kWidth = 80;
// `words` is cut at single spaces and put together greedily. With the help's indent of 16, the
// label "  --keep-going  " is exactly 16 wide and shares its line with the text, while "
// --exclude PATTERN  " is 21 wide and stands alone.
void append_wrapped(std::string& text, std::string_view first, std::string_view indent,
                    std::string_view words) {
  std::string line(first);
  if (line.size() > indent.size()) {
    // Drops the label's trailing spaces, which only separate it from text on the same line.
    text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    line = indent;
  }
  // Needed because `line` already holds the label or the indent, so its size does not tell whether
  // a word is there. Without it a very long word at the start of a line would push out a blank
  // line first.
  bool empty = true;  // no word on the line yet
  while (!words.empty()) {
    std::size_t end = 0;
    // The word ends at the first space outside brackets. In "[--exclude PATTERN]... [--reuse OLD]"
    // the depth is back to 0 at the first "]", the dots still belong to the word, and the space
    // after them ends it.
    for (int depth = 0; end < words.size() && (depth > 0 || words[end] != ' '); ++end) {
      char c = words[end];
      depth += c == '[' || c == '(' ? 1 : c == ']' || c == ')' ? -1 : 0;
    }
    // At the end of the text there is no space to step over; substr(end + 1) would then start past
    // the end and throw.
    if (end == words.size()) end = std::string_view::npos;
    std::string_view word = words.substr(0, end);
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
    // The 1 is the joining space: a line of 75 columns takes a word of 4, making 80, but not one
    // of 5. A word too wide for any line gets one to itself and runs past kWidth.
    if (!empty && line.size() + 1 + word.size() > kWidth) {
      text += line + "\n";
      line = indent;
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
  }
  text += line + "\n";
}

}  // namespace

LinesCommandLine parse_lines_command_line(int argc, const char* const* argv) {
  Parse parse;
  // Must come before the loop, so that an error ahead of --diff, as in "--bogus --diff=a b",
  // already has the status and synopsis of a comparison.
  parse.diff = asks_diff(argc, argv);
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After "--" everything is an operand, a second "--" included. An empty argument is an operand
    // too, since it does not begin with "-".
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      parse.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // The first "=" splits name from value, so --exclude=a=b has the value "a=b". A word with a
    // single dash is not split and is reported whole as unknown.
    std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    std::string_view name = arg.substr(0, equals);
    const LinesOption* option = find_option(name);
    if (option == nullptr) return usage_error(parse, "unknown option " + quote_for_message(name));
    // The index is the distance from the table's start. It is marked before the value is looked
    // at, so that a --tree without its PATH is answered with the tree's synopsis.
    parse.given[static_cast<std::size_t>(option - kOptions.data())] = true;
    std::string_view value;
    if (option->value.empty()) {
      // Looks at the "=" itself, not at what follows, so "--stable=" is refused as well.
      if (equals != std::string_view::npos) {
        return usage_error(parse, std::string(name) + " takes no value");
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else {
      // Chooses the article from the value's first letter: "needs an OLD", but "needs a PATH". The
      // value is not empty in this branch, so front() is valid.
      bool vowel = std::string_view("AEIOU").find(option->value.front()) != std::string_view::npos;
      std::string needs =
          std::string(name) + (vowel ? " needs an " : " needs a ") + std::string(option->value);
      if (i + 1 == argc) return usage_error(parse, needs);
      // Steps `i` past the value, or the loop would take it for an operand next.
      value = argv[++i];
      // An option where the value should be is a value forgotten, not a
      // value; one that begins with "-" is given as --opt=VALUE.
      if (value.starts_with("-")) {
        // A bare "-" is refused here too, so standard input for --diff or --reuse has to be
        // written --diff=- or --reuse=-.
        return usage_error(parse, needs + ", not " + quote_for_message(value) + " (one that " +
                                      "begins with - goes as " + std::string(name) + "=" +
                                      std::string(option->value) + ")");
      }
    }
    if (std::string refused = option->apply(parse.line, value); !refused.empty()) {
      return usage_error(parse, refused);
    }
    if (parse.line.action != LinesAction::write) return parse.line;
  }
  for (std::size_t at = 0; at < kOptions.size(); ++at) {
    // Goes by the table's order: of several such options the first in kOptions is named, not the
    // first typed.
    if (parse.given[at] && kOptions[at].tree_only && !parse.line.from_tree) {
      return usage_error(parse, std::string(kOptions[at].name) + " needs --tree");
    }
  }
  if (was_given(parse, "--content") && was_given(parse, "--no-digest")) {
    return usage_error(parse, "--content and --no-digest exclude each other");
  }
  if (!parse.line.diff && (was_given(parse, "--ignore") || was_given(parse, "--compare"))) {
    return usage_error(parse, "--ignore and --compare need --diff");
  }
  // OLD's digests prove a file's content only for lines that hold digests,
  // of objects told apart as --physical tells them.
  if (parse.line.reusing && !parse.line.physical) {
    return usage_error(parse, "--reuse needs --physical");
  }
  // Both write lines without "sha256", the one member OLD's digests could fill.
  for (std::string_view without : {"--content", "--no-digest"}) {
    if (parse.line.reusing && was_given(parse, without)) {
      return usage_error(parse, "--reuse and " + std::string(without) + " exclude each other");
    }
  }
  // Comes before the two operand checks below, because a comparison counts its operands by rules
  // of its own.
  if (parse.line.diff) return check_diff(parse);
  if (parse.line.from_tree && !parse.operands.empty()) {
    return usage_error(parse, "--tree takes no DOCUMENT");
  }
  if (parse.operands.size() > 1) return usage_error(parse, "expected at most one DOCUMENT");
  // With no operand the default "-" stays, so the document comes from standard input.
  if (!parse.operands.empty()) parse.line.document = parse.operands[0];
  return parse.line;
}

std::string lines_help_text() {
  std::string text;
  // Each synopsis wrapped below its first word's end.
  const std::string synopsis_indent(std::string_view("Usage: fsjson-lines ").size(), ' ');
  for (std::size_t at = 0; at < kSynopses.size(); ++at) {
    // Both prefixes are 7 columns wide, so the synopses line up; their continuation lines start at
    // column 20, below the text after the program's name.
    append_wrapped(text, at == 0 ? "Usage: " : "       ", synopsis_indent, kSynopses[at]);
  }
  // This text and the one at the end are wrapped by hand and do not pass through append_wrapped,
  // so an edit must keep the line lengths itself.
  text +=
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
      "\n";
  // Each option's help in a column of its own, below a label too wide for
  // the space before it.
  const std::string help_indent(16, ' ');
  for (const LinesOption& option : kOptions) {
    std::string label = "  ";
    label.append(option.name);
    if (!option.value.empty()) label.append(" ").append(option.value);
    label.append("  ");
    // Pads short labels to the help column: "  --content  " grows from 13 to 16. Wider ones are
    // left as they are, and append_wrapped gives them their own line.
    if (label.size() < help_indent.size()) label.resize(help_indent.size(), ' ');
    append_wrapped(text, label, help_indent, option.help);
  }
  // The statuses named here must stay in step with error_status, which usage_error sets to 2 for a
  // comparison and 1 otherwise.
  text +=
      "\n"
      "An option's value is given as --opt=VALUE or --opt VALUE; in the second form\n"
      "a VALUE that begins with - is refused, as an option given in its place.\n"
      "\n"
      "Exit status: 0 when every line was written; 1 on an error (a usage error, a\n"
      "document that cannot be read or is not valid, a tree that cannot be read,\n"
      "an OLD that --reuse cannot use, standard output that cannot be written),\n"
      "with one line on standard error; with --tree, after the lines of the nodes\n"
      "before the one at fault.\n"
      "With --tree, a directory cycle and a file that kept changing as it was read\n"
      "(its \"sha256\" null) are warnings on standard error, status unchanged;\n"
      "so are, with --keep-going, the tree's faults, but then the status is 1.\n"
      "With --diff, as diff's: 0 nothing differs, 1 something does, 2 trouble\n"
      "(a message, and nothing on standard output).\n";
  return text;
}
