// Documents fsjson-restore refuses: each with its message (the byte offset
// and what was expected), status 1, and nothing left behind, neither at the
// destination nor under a temporary name beside it. fsjson-lines reads with
// the same grammar: it refuses every one of them that is not about restoring
// with the same message after its own name, and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/node_text.h"
#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

// One refused document. `document` is written byte for byte to a file, `what` only labels a
// failure through SCOPED_TRACE, and `message` is compared whole, without the program's name and
// the closing line feed, so expect_rejected can put either tool's name before it. Offsets given as
// plain numbers for documents built by node_text rest on its member order, its spacing and the
// defaults of NodeText: a change there moves them.
struct Rejected {
  const char* what;
  std::string document;
  std::string message;  // after "fsjson-restore: "
};

// Builds the text of `node` with one member replaced, leaving the caller's node as it was. `value`
// is raw JSON text, so a string brings its own quotes and a malformed token goes in unaltered. An
// empty `value` leaves the member out altogether, which the cases about missing members depend on.
std::string with(const NodeText& node, std::string NodeText::*member, std::string value) {
  NodeText changed = node;
  changed.*member = std::move(value);
  return node_text(changed);
}

// The defaults of NodeText describe a regular file with content, so a case that changes one member
// through with() has just that one fault.
NodeText file_node() { return NodeText{}; }

// `children` is the inside of the array: node texts joined by commas, or "" for an empty
// directory. Content has to be null, since a node with both children and content is refused for
// that alone. The name stays the default one.
NodeText directory_node(const std::string& children) {
  NodeText node;
  node.children = "[" + children + "]";
  node.content = "null";
  node.type = "\"directory\"";
  return node;
}

// Returns the names instead of a yes or no, so that a failed comparison prints what was left
// behind. The order is whatever the directory iterator gives, which does not matter for a
// comparison with an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

// Whether fsjson-lines refuses the document too: not where only restoring it fails.
enum class Lines : bool { refuses, accepts };

// Runs each case through fsjson-restore and, unless `lines` is `accepts`, through fsjson-lines as
// well. The checks are EXPECTs, so one failing case does not keep the later ones from running.
// `options` apply to the restore only.
void expect_rejected(const std::vector<Rejected>& cases, const RunOptions& options = {},
                     Lines lines = Lines::refuses) {
  for (const Rejected& test : cases) {
    SCOPED_TRACE(test.what);
    // A new directory for each case, so leftovers of one cannot show up in the next. The document
    // lies outside "parent", which therefore starts out empty.
    TempDir dir;
    write_file(dir / "doc.json", test.document);
    // Open to everyone, because a case may run the restore as an unprivileged user who must be
    // able to create entries here.
    make_directory(dir / "parent", 0777);
    RunResult result = run_restore({dir / "doc.json", dir / "parent/dest"}, options);
    EXPECT_EQ(result.err, "fsjson-restore: " + test.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    // Looking at the whole parent catches both a destination and a staging entry under any other
    // name.
    EXPECT_EQ(entries(dir / "parent"), std::vector<std::string>{});
    if (lines == Lines::accepts) continue;
    RunResult listed = run_lines({dir / "doc.json"});
    EXPECT_EQ(listed.err, "fsjson-lines: " + test.message + "\n");
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.status, 1);
  }
}

// A directory holding a first child that is complete (so that something is
// on disk before the fault) and then `bad`.
std::string after_a_child(const std::string& bad) {
  // The document is the same up to the text of `bad`, so offsets inside `bad` are shifted by a
  // fixed amount. For a file node that is 222 bytes: its name value starts at byte 123 when it is
  // the root, and at 345 here.
  return node_text(directory_node(file_text("first", "[1,2,3]") + "," + bad));
}

// Offsets count bytes from the start of the input, framing included: after "3Compact mode\n" the
// missing node is reported at 14. For input that simply ends, the offset is its length, as with
// {"name": "abc, which is 13 bytes long. In the names with a raw tab or an unknown escape, the
// value's quote is byte 123 and the `a` is 124, so the fault is at 125.
TEST(RestoreRejects, NotJson) {
  expect_rejected({
      {"empty", "", "byte offset 0: expected a node, found the end of the input"},
      {"framing only", "3Compact mode\n",
       "byte offset 14: expected a node, found the end of the input"},
      {"a bare word", "node", "byte offset 1: expected a JSON value"},
      {"trailing comma", "{\"atime\": 1,}",
       "byte offset 12: expected a member name in double quotes"},
      {"missing colon", "{\"atime\" 1}", "byte offset 9: expected ':' after the member name"},
      {"unclosed object", "{\"atime\": 1", "byte offset 11: expected ',' or '}' after a member"},
      {"raw control byte in a name", with(file_node(), &NodeText::name, "\"a\tb\""),
       "byte offset 125: expected a valid escape sequence (control bytes must be escaped)"},
      {"unknown escape", with(file_node(), &NodeText::name, "\"a\\qb\""),
       "byte offset 125: expected a valid escape sequence (control bytes must be escaped)"},
      {"lone surrogate", with(file_node(), &NodeText::name, "\"\\ud800\""),
       "byte offset 124: expected a surrogate pair of \\u escapes"},
      {"unclosed string", "{\"name\": \"abc", "byte offset 13: expected '\"' to end the string"},
      {"number without digits after the point", with(file_node(), &NodeText::mode, "4."),
       "byte offset 93: expected a digit after the decimal point"},
      {"content without a comma", with(file_node(), &NodeText::content, "[1 2]"),
       "byte offset 50: expected ',' or ']' after an array element"},
      {"content cut short in a run", "{\"content\": [1,2,3,4,5,6",
       "byte offset 24: expected ',' or ']' after an array element"},
  });
}

TEST(RestoreRejects, TrailingGarbage) {
  // The root node is complete and valid in each case, so only what follows it can be refused.
  std::string node = node_text(file_node());
  // One past the node's size skips the separating space and lands on the first byte that does not
  // belong.
  std::string at = "byte offset " + std::to_string(node.size() + 1) + ": ";
  // The NUL case needs the `s` suffix: as a plain literal the text would end at the NUL and only a
  // space would follow the node. In the last case the leading "2" moves everything by one byte,
  // hence the size plus 2.
  expect_rejected({
      {"a word", node + " x", at + "expected the end of the input after the root node"},
      {"a second document", node + " " + node,
       at + "expected the end of the input after the root node"},
      {"a NUL byte", node + " \0"s, at + "expected the end of the input after the root node"},
      {"a second framing", "2" + node + "\n2",
       "byte offset " + std::to_string(node.size() + 2) +
           ": expected the end of the input after the root node"},
  });
}

// Exactly what fsjson writes before a document, or nothing, is taken.
TEST(RestoreRejects, CountPrefixOtherThanFsjsonWrites) {
  std::string node = node_text(file_node());
  // The offset is 0 however long the number is, because the run of digits is judged as a whole:
  // "23" is reported as a wrong count, not as a 2 followed by a stray 3.
  std::string count =
      "byte offset 0: expected the argument count 2 or 3, or none, before the document";
  // Starts at the colon because the offset differs by case: it is that of the first byte that
  // departs from the notice, or the end of what matched. "3Compact\n" matches 8 bytes, so the line
  // feed at offset 8 is at fault where a space was due.
  std::string notice = ": expected \"Compact mode\" and a line feed after the count 3";
  // White space is refused here too, although JSON itself allows it before a value.
  std::string after_two = "byte offset 1: expected the document's '{' straight after the count 2";
  std::string after_notice =
      "byte offset 14: expected the document's '{' straight after the \"Compact mode\" line";
  // Where the notice is cut short, the node's own '{' is the byte that does not fit: "3Compact mo"
  // is 11 bytes, so the offset is 11.
  expect_rejected({
      {"a space after the count 2", "2 " + node, after_two},
      {"a line feed after the count 2", "2\n" + node, after_two},
      {"a word after the count 2", "2x" + node, after_two},
      {"the notice after the count 2", "2Compact mode\n" + node, after_two},
      {"the count 3 straight before the document", "3" + node, "byte offset 1" + notice},
      {"the notice in lower case", "3compact mode\n" + node, "byte offset 1" + notice},
      {"the notice without \"mode\"", "3Compact\n" + node, "byte offset 8" + notice},
      {"a carriage return in the notice", "3Compact mode\r\n" + node, "byte offset 13" + notice},
      {"a space after the notice", "3Compact mode\n " + node, after_notice},
      {"a second notice", "3Compact mode\n3Compact mode\n" + node, after_notice},
      {"another count", "7" + node, count},
      {"a count alone", "7", count},
      {"zeros", "0000" + node, count},
      {"a count of 23 digits", "30000000000000000000000" + node, count},
      {"a count of two digits", "23" + node, count},
      {"a notice cut short", "3Compact mo" + node, "byte offset 11" + notice},
      {"one letter of the notice", "3C" + node, "byte offset 2" + notice},
      {"a notice without its line feed", "3Compact mode" + node, "byte offset 13" + notice},
  });
}

TEST(RestoreRejects, MembersMissingUnknownOrRepeated) {
  // A missing member is noticed only at the closing brace, and the offset lies just past it: 2 for
  // "{}". Unknown and repeated members are refused at the name, before their value is read: in
  // {"mode": 1,"mode": 2} the second name ends after 17 bytes. The child without a name follows a
  // complete sibling, since a name is checked in children too.
  expect_rejected({
      {"empty object", "{}", "byte offset 2: expected \"atime\" before the end of the node"},
      {"no type", with(file_node(), &NodeText::type, ""),
       "byte offset 160: expected \"type\" before the end of the node"},
      {"no content", with(file_node(), &NodeText::content, ""),
       "byte offset 164: expected \"content\" before the end of the node"},
      {"child without a name", after_a_child(with(file_node(), &NodeText::name, "")),
       "byte offset 388: expected \"name\" before the end of the node"},
      {"unknown member", "{\"atime\": 1,\"links\": 2}",
       "byte offset 19: expected a member of a node, found \"links\""},
      {"repeated member", "{\"mode\": 1,\"mode\": 2}",
       "byte offset 17: expected each member once, found \"mode\" again"},
  });
}

TEST(RestoreRejects, ValuesOfTheWrongTypeOrOutOfRange) {
  NodeText file = file_node();
  // For a scalar the offset lies just past the value: mode starts at byte 91, so 512 is reported
  // at 94 and the quoted "420" at 96. An array or object in the wrong place is refused at its
  // opening bracket, before its contents. 1e3 is refused although it is a whole number, because an
  // exponent does not make an integer here.
  expect_rejected({
      {"mode as a string", with(file, &NodeText::mode, "\"420\""),
       "byte offset 96: expected an integer from 0 to 511 for \"mode\""},
      {"mode above 0777", with(file, &NodeText::mode, "512"),
       "byte offset 94: expected an integer from 0 to 511 for \"mode\""},
      {"negative owner", with(file, &NodeText::owner, "-1"),
       "byte offset 138: expected an integer from 0 to 4294967295 for \"owner\""},
      {"group above 32 bits", with(file, &NodeText::group, "4294967296"),
       "byte offset 80: expected an integer from 0 to 4294967295 for \"group\""},
      {"time beyond 64 bits", with(file, &NodeText::mtime, "9223372036854775808"),
       "byte offset 123: expected a 64-bit integer for \"mtime\""},
      {"time as a fraction", with(file, &NodeText::atime, "1.5"),
       "byte offset 13: expected a 64-bit integer for \"atime\""},
      {"size with an exponent", with(file, &NodeText::size, "1e3"),
       "byte offset 161: expected an integer from 0 to 9223372036854775807 for \"size\""},
      {"negative inode", with(file, &NodeText::inode, "-3"),
       "byte offset 83: expected an integer from 0 to 9223372036854775807 for \"inode\""},
      {"name as a number", with(file, &NodeText::name, "7"),
       "byte offset 124: expected a string for \"name\""},
      {"type as null", with(file, &NodeText::type, "null"),
       "byte offset 172: expected a string for \"type\""},
      {"children as an object", with(file, &NodeText::children, "{}"),
       "byte offset 34: expected an array of nodes for \"children\""},
      {"content as a string", with(file, &NodeText::content, "\"abc\""),
       "byte offset 52: expected an array of bytes or null for \"content\""},
      {"content as true", with(file, &NodeText::content, "true"),
       "byte offset 51: expected an array of bytes or null for \"content\""},
      {"a child that is no object", node_text(directory_node("[]")),
       "byte offset 35: expected a node (an object) in \"children\""},
      {"a root that is no object", "[1]", "byte offset 1: expected a node (an object)"},
      {"nested array in content", with(file, &NodeText::content, "[1,[2]]"),
       "byte offset 51: expected a byte (an integer from 0 to 255) in \"content\""},
  });
}

TEST(RestoreRejects, BytesOutsideZeroTo255) {
  NodeText file = file_node();
  // Far into a long array too, where bytes are taken in runs.
  std::string many;
  // Each value is a valid byte, and the trailing comma lets the faulty element be appended
  // directly. The text is 356990 bytes long.
  for (int i = 0; i < 100000; ++i) many += std::to_string(i % 256) + ",";
  // The content value starts at byte 47, so in "[256]" the number ends at 51. Deep in the run the
  // same fault is at 51 plus the length of `many`, that is 357041. With a leading zero the 0 is
  // taken as a complete element, and the fault is the digit after it, where a comma or bracket was
  // due: 47 + 4 = 51 for "[1,01]".
  expect_rejected({
      {"256", with(file, &NodeText::content, "[256]"),
       "byte offset 51: expected a byte (an integer from 0 to 255) in \"content\""},
      {"256 after a byte", with(file, &NodeText::content, "[1,256]"),
       "byte offset 53: expected a byte (an integer from 0 to 255) in \"content\""},
      {"256 deep in a run", with(file, &NodeText::content, "[" + many + "256]"),
       "byte offset " + std::to_string(51 + many.size()) +
           ": expected a byte (an integer from 0 to 255) in \"content\""},
      {"1000 deep in a run", with(file, &NodeText::content, "[" + many + "1000]"),
       "byte offset " + std::to_string(52 + many.size()) +
           ": expected a byte (an integer from 0 to 255) in \"content\""},
      {"a leading zero deep in a run", with(file, &NodeText::content, "[" + many + "01]"),
       "byte offset " + std::to_string(49 + many.size()) +
           ": expected ',' or ']' after an array element"},
      {"-1", with(file, &NodeText::content, "[1,-1]"),
       "byte offset 52: expected a byte (an integer from 0 to 255) in \"content\""},
      {"a fraction", with(file, &NodeText::content, "[1,2.5]"),
       "byte offset 53: expected a byte (an integer from 0 to 255) in \"content\""},
      {"a leading zero", with(file, &NodeText::content, "[1,01]"),
       "byte offset 51: expected ',' or ']' after an array element"},
  });
}

TEST(RestoreRejects, NamesThatAreNoEntryOfTheirDirectory) {
  // `name` is JSON text with its quotes. The faulty node is a child, beside one named "first",
  // which gives the repeated name something to clash with.
  auto named = [](const std::string& name) {
    return after_a_child(with(file_node(), &NodeText::name, name));
  };
  std::string thousand;
  // Names "0th" to "999th", so that a repeated name is also looked for in a directory with many
  // entries.
  for (int i = 0; i < 1000; ++i) thousand += file_text(std::to_string(i) + "th", "[]") + ",";
  std::string many_then_again = directory_text("d", thousand + file_text("500th", "[]"));
  // The offset lies just past the closing quote, counted in the document's own bytes: the value
  // starts at 345, so "" gives 347, and the NUL name with its six-byte escape gives 345 + 10 =
  // 355. The repeated "500th" is found with rfind, as the first match is the legitimate one; 7 is
  // its length with quotes.
  expect_rejected({
      {"..", named("\"..\""),
       "byte offset 349: expected a name other than \".\" and \"..\", found \"..\""},
      {".", named("\".\""),
       "byte offset 348: expected a name other than \".\" and \"..\", found \".\""},
      {"an empty name", named("\"\""), "byte offset 347: expected a non-empty name"},
      {"with a slash", named("\"../x\""),
       "byte offset 351: expected a name without \"/\", found \"../x\""},
      {"with a NUL", named("\"a\\u0000b\""),
       "byte offset 355: expected a name without NUL bytes, found \"a\\u0000b\""},
      {"the same name twice", named("\"first\""),
       "byte offset 352: expected names unique within a directory, found \"first\" again"},
      {"a name again among a thousand", many_then_again,
       "byte offset " + std::to_string(many_then_again.rfind("\"500th\"") + 7) +
           ": expected names unique within a directory, found \"500th\" again"},
  });
}

TEST(RestoreRejects, NodesWhoseTypeDoesNotFitTheirMembers) {
  // Content is set to null below so that the type is the only thing wrong; otherwise the clash of
  // children with content would be reported first.
  NodeText file_with_children = file_node();
  file_with_children.children = "[" + file_text("c", "[]") + "]";
  file_with_children.content = "null";
  NodeText directory_with_content = directory_node("");
  directory_with_content.content = "[1]";
  NodeText fifo_with_content = file_node();
  fifo_with_content.type = "\"fifo\"";
  NodeText both = directory_node(file_text("c", "[]"));
  // Even an empty array counts as content; only null stands for none.
  both.content = "[]";
  // node_text puts the type last, so a type that does not fit is reported just past its value. The
  // clash of children and content needs no type and is reported earlier, at the content.
  expect_rejected({
      {"a regular file with children", after_a_child(node_text(file_with_children)),
       "byte offset 579: expected type \"directory\" for a node with children, found "
       "\"regular\""},
      {"a directory with content", after_a_child(node_text(directory_with_content)),
       "byte offset 402: expected type \"regular\" for a node with content, found "
       "\"directory\""},
      {"a FIFO with content", after_a_child(node_text(fifo_with_content)),
       "byte offset 396: expected type \"regular\" for a node with content, found \"fifo\""},
      {"children and content", node_text(both),
       "byte offset 226: expected \"content\": null for a node with children"},
  });
}

TEST(RestoreRejects, ARootThatCannotBeRestored) {
  // The same nodes as children would only be listed as skipped, with status 2; as the root they
  // leave nothing to restore, so the run fails with status 1. The grammar is met, hence `accepts`,
  // and the empty options are there only to reach that parameter.
  expect_rejected(
      {
          {"a socket", typed_text("s", "socket"),
           "byte offset 179: root node not restored: type \"socket\" cannot be restored"},
          {"a file without content", typed_text("f", "regular"),
           "byte offset 180: root node not restored: regular file without content"},
      },
      {}, Lines::accepts);
}

TEST(RestoreRejects, LimitsOnDepthAndStrings) {
  // 4096 directories, each the only child of the one before, and a file.
  std::string around = directory_text("d", "@");
  // The "@" stands where the child goes. Cutting the text there gives the part before and the part
  // after a child, which can then be repeated without building nested strings level by level.
  std::string opening = around.substr(0, around.find('@'));
  std::string closing = around.substr(around.find('@') + 1);
  std::string deep;
  for (int level = 0; level < 4096; ++level) deep += opening;
  // The leaf is the 4097th level, one more than allowed.
  deep += file_text("leaf", "[]");
  for (int level = 0; level < 4096; ++level) deep += closing;
  std::string long_name = std::string(70000, 'x');
  std::string long_named =
      after_a_child(with(file_node(), &NodeText::name, "\"" + long_name + "\""));
  // Depth is checked when a node opens: 4096 openings and the leaf's '{' have been read, hence the
  // 1. The long name is reported only past its closing quote: `find` gives its first byte, its
  // size leads to the quote, and 1 steps over it.
  expect_rejected({
      {"nodes nested 4097 deep", deep,
       "byte offset " + std::to_string(4096 * opening.size() + 1) +
           ": expected nodes nested at most 4096 deep"},
      {"a name of 70000 bytes", long_named,
       "byte offset " + std::to_string(long_named.find(long_name) + long_name.size() + 1) +
           ": expected a string of at most 65536 bytes"},
  });
}

// Partial trees with directories their owner cannot write to or list, all
// removed again by an unprivileged user.
TEST(RestoreRejects, PartialTreeOfReadOnlyDirectoriesIsRemoved) {
  // Modes are decimal, as in the documents: 0 lets the owner do nothing, and 365 is 0555, which
  // allows listing and entering but no change to the entries.
  std::string locked = directory_text("locked", file_text("f", "[1]", "0"), "0");
  std::string read_only = directory_text("read-only", locked + "," + file_text("g", "[]"), "365");
  std::string document = directory_text("root", read_only, "365") + " trailing";
  RunOptions nobody;
  // Root is not held back by permission bits, so only an unprivileged run shows that these
  // directories can be emptied again.
  nobody.as_nobody = true;
  // The fault comes after the root node, when the whole tree has been read. " trailing" is 9
  // bytes, so the size minus 8 is the offset of its `t`.
  expect_rejected({{"then trailing garbage", document,
                    "byte offset " + std::to_string(document.size() - 8) +
                        ": expected the end of the input after the root node"}},
                  nobody);
}

}  // namespace
