// The whole document of fixture trees, run end to end and compared byte for
// byte. Times are set so that reading the fixture cannot move them; what a
// test cannot set (ctime, directory sizes, ids, the listing order) is filled
// in from the system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/fixture.h"
#include "support/normal_document.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// Leaves a socket node at the path: bind creates the entry, and closing the descriptor does not
// remove it. The ASSERT macros need a function that returns void, and on failure they leave this
// helper while its caller goes on.
void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed structure supplies the NUL that ends sun_path, since std::string::copy writes none.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that one byte stays for that NUL: with the 108 bytes Linux gives sun_path,
  // the longest path accepted is 107 bytes.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Entry names in the order the system lists them, which is the order the
// tool numbers and writes them in.
std::vector<std::string> listing(const std::string& dir) {
  // A directory read twice without a change in between gives the same order, so this has to be
  // called once the tree is complete. The iterator leaves out "." and "..".
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Replaces occurrences from left to right and goes on after the inserted text, so a replacement
// that contains `from` is not replaced again. `from` must not be empty: an empty string is found
// at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The golden text with what the system decides filled in: "{dir}" is the
// fixture's path, {listed:REL:N} the name of entry N (from 1) of a directory
// in listing order, {FIELD:/ABS} (atime, mtime, ctime, owner, group) that
// value of an absolute path that the test cannot set, and the placeholders of
// `expand` relative to the fixture.
std::string filled(std::string golden, const TempDir& dir) {
  // Done before the loop, which therefore needs no case for a token without a colon such as
  // "{dir}".
  golden = replace_all(std::move(golden), "{dir}", dir.path.native());
  std::string text;
  std::size_t done = 0;
  // JSON objects open with the same brace as placeholders, so each '{' is tried in turn. At the
  // start of an object the token is something like `"atime": 4000000000,...`: its field is
  // `"atime"` with the quotes, and a space follows the colon, so neither case fits. The text stays
  // as it is and the search resumes one byte further on, where it can find a placeholder nested in
  // that object.
  for (std::size_t open = golden.find('{'); open != std::string::npos;
       open = golden.find('{', open + 1)) {
    std::size_t close = golden.find('}', open);
    if (close == std::string::npos) break;
    std::string token = golden.substr(open + 1, close - open - 1);
    std::size_t colon = token.find(':');
    std::string field = token.substr(0, colon);
    std::string value;
    if (field == "listed") {
      // The directory lies between the first and the last colon. For "listed:d:2" those are at 6
      // and 8, so the directory is "d" and the index 2 - 1 = 1, the second name.
      std::size_t last = token.rfind(':');
      std::vector<std::string> names = listing(dir / token.substr(colon + 1, last - colon - 1));
      std::size_t index = std::stoul(token.substr(last + 1)) - 1;
      // An N of 0 wraps around to the largest index and ends here too. The message is returned in
      // place of the golden text, so the caller's comparison fails and shows the reason.
      if (index >= names.size()) return "no entry " + token;
      value = names[index];
    } else if (colon != std::string::npos && token[colon + 1] == '/') {
      // The path runs from after the colon to the end of the token, so the token's own terminator
      // ends it. stat follows links, which gives the values of what a link leads to. A field other
      // than the five below leaves the value empty.
      struct stat status {};
      if (::stat(token.c_str() + colon + 1, &status) != 0) return "cannot stat " + token;
      if (field == "atime") value = std::to_string(status.st_atim.tv_sec);
      if (field == "mtime") value = std::to_string(status.st_mtim.tv_sec);
      if (field == "ctime") value = std::to_string(status.st_ctim.tv_sec);
      if (field == "owner") value = std::to_string(status.st_uid);
      if (field == "group") value = std::to_string(status.st_gid);
    } else {
      // Nothing is copied here: `done` stays where it was, so the skipped text, including tokens
      // like {ctime:d} or {uid} that `expand` fills in, goes out with the next piece or with the
      // tail.
      continue;
    }
    text += golden.substr(done, open - done) + value;
    done = close + 1;
  }
  return expand(text + golden.substr(done), dir.path);
}

// One tree and the whole of what fsjson writes for it. Rows where the layout
// matters give the indented document too; the others are run with -c only.
struct TreeCase {
  // Names the row in the trace of a failure.
  std::string what;
  // Builds the tree in an empty fixture. It runs once per row, and both layouts are then run on
  // the same tree.
  std::function<void(const TempDir&)> make;
  std::string scanned;       // the path given to fsjson, "{dir}" standing for the fixture
  // An empty golden, here or in `indented`, means that the layout is not run for this row, so a
  // row cannot state that a run prints nothing.
  std::string compact = {};  // the whole document with -c
  std::string indented = {};
  // Expected on standard error in each layout that is run, with the same placeholders as the
  // documents.
  std::string err = {};
  int status = 0;
  // Rows that depend on a refused permission set this, because the superuser passes over the mode
  // bits.
  bool as_nobody = false;
  std::string working_directory = {};  // relative to the fixture
};

// The compact document of a single node "n", mode 0640, that a test created.
std::string single_node(const std::string& content, const std::string& size,
                        const std::string& type) {
  // The mode is written in decimal: 0640 is 6*64 + 4*8 = 416. Content and size are pasted in as
  // JSON text, so a caller can pass "null", "[]" or a placeholder such as "{size:n}".
  return "3Compact mode\n"
         R"({"atime": 4000000000,"children": [],"content": )" +
         content +
         R"(,"ctime": {ctime:n},"group": {gid},"inode": 0,"mode": 416,)"
         R"("mtime": 1000000000,"name": "n","owner": {uid},"parent": 0,"size": )" +
         size + R"(,"type": ")" + type + "\"}\n";
}

// The compact document of the directory "d" with these children, all of it
// made by the test.
std::string directory_d(const std::string& children) {
  // Mode 493 is 0755: 7*64 + 5*8 + 5. The children are pasted between the brackets, so several
  // have to be joined with commas by the caller. The size is a placeholder because the file system
  // decides how large a directory is.
  return "3Compact mode\n"
         R"({"atime": 4000000000,"children": [)" +
         children +
         R"(],"content": null,"ctime": {ctime:d},"group": {gid},"inode": 0,"mode": 493,)"
         R"("mtime": 1000000000,"name": "d","owner": {uid},"parent": 0,"size": {size:d},)"
         R"("type": "directory"})"
         "\n";
}

// A link back to "d", as a node that is not descended.
std::string cycle_node(const std::string& name, int inode, int parent) {
  // Times, mode and size are those of "d", which the link leads to; the name, the number and the
  // parent are the link's own. The children are empty although "d" has at least this one.
  return R"({"atime": 4000000000,"children": [],"content": null,"ctime": {ctime:d},)"
         R"("group": {gid},"inode": )" +
         std::to_string(inode) + R"(,"mode": 493,"mtime": 1000000000,"name": ")" + name +
         R"(","owner": {uid},"parent": )" + std::to_string(parent) +
         R"(,"size": {size:d},"type": "directory"})";
}

// A directory made by the test, at REL below the fixture, with these children.
std::string directory_node(const std::string& rel, const std::string& name, int inode, int parent,
                           const std::string& children) {
  // `rel` names the directory whose ctime and size are filled in, `name` what the document calls
  // it. They differ when the directory is reached through a link: "elsewhere" appears as "l" in
  // one of the rows.
  return R"({"atime": 4000000000,"children": [)" + children +
         R"(],"content": null,"ctime": {ctime:)" + rel + R"(},"group": {gid},"inode": )" +
         std::to_string(inode) + R"(,"mode": 493,"mtime": 1000000000,"name": ")" + name +
         R"(","owner": {uid},"parent": )" + std::to_string(parent) + R"(,"size": {size:)" + rel +
         R"(},"type": "directory"})";
}

// The raw bytes go into the tree and the document, the quoted form into the expected message.
struct MessageName {
  std::string name;
  std::string quoted;  // as messages write it, inside the quotes
};

// Sets the times of these paths below the fixture, once the tree is complete:
// adding an entry moves its directory's times.
void set_all_times(const TempDir& dir, const std::vector<std::string>& paths) {
  // The goldens show the times this sets: atime 4000000000 and mtime 1000000000. An atime that
  // lies in the future and after the mtime is one that a relatime mount does not update on a read.
  for (const std::string& path : paths) set_times(dir / path);
}

// Returns the rows of all groups in one list. The goldens still hold their placeholders, as values
// like the ctime do not exist until `make` has run; the test fills them in after each run.
std::vector<TreeCase> tree_cases() {
  // Nodes are numbered in the order they are visited, a directory before its children: "tree" is
  // 0, "sub" 1 and "file" 2. "parent" holds the number of the directory above, and the root has 0
  // for both.
  std::vector<TreeCase> cases = {
      {.what = "nested tree, both layouts",
       .make =
           [](const TempDir& d) {
             make_directory(d / "tree");
             make_directory(d / "tree/sub", 0750);
             // The s suffix keeps the NUL: as a plain C string the content would end before its
             // first byte. The expected [0,255,10] also shows that bytes are written as unsigned
             // numbers. The modes 0600 and 0750 appear as 384 and 488.
             write_file(d / "tree/sub/file", "\0\xff\n"s, 0600);
             set_all_times(d, {"tree/sub/file", "tree/sub", "tree"});
           },
       .scanned = "{dir}/tree",
       .compact = "3Compact mode\n"
                  R"({"atime": 4000000000,"children": [{"atime": 4000000000,"children": [)"
                  R"({"atime": 4000000000,"children": [],"content": [0,255,10],)"
                  R"("ctime": {ctime:tree/sub/file},"group": {gid},"inode": 2,"mode": 384,)"
                  R"("mtime": 1000000000,"name": "file","owner": {uid},"parent": 1,"size": 3,)"
                  R"("type": "regular"}],"content": null,"ctime": {ctime:tree/sub},)"
                  R"("group": {gid},"inode": 1,"mode": 488,"mtime": 1000000000,"name": "sub",)"
                  R"("owner": {uid},"parent": 0,"size": {size:tree/sub},"type": "directory"}],)"
                  R"("content": null,"ctime": {ctime:tree},"group": {gid},"inode": 0,)"
                  R"("mode": 493,"mtime": 1000000000,"name": "tree","owner": {uid},)"
                  R"("parent": 0,"size": {size:tree},"type": "directory"})"
                  "\n",
       .indented = R"(2{
  "atime": 4000000000,
  "children": [
    {
      "atime": 4000000000,
      "children": [
        {
          "atime": 4000000000,
          "children": [],
          "content": [
            0,
            255,
            10
          ],
          "ctime": {ctime:tree/sub/file},
          "group": {gid},
          "inode": 2,
          "mode": 384,
          "mtime": 1000000000,
          "name": "file",
          "owner": {uid},
          "parent": 1,
          "size": 3,
          "type": "regular"
        }
      ],
      "content": null,
      "ctime": {ctime:tree/sub},
      "group": {gid},
      "inode": 1,
      "mode": 488,
      "mtime": 1000000000,
      "name": "sub",
      "owner": {uid},
      "parent": 0,
      "size": {size:tree/sub},
      "type": "directory"
    }
  ],
  "content": null,
  "ctime": {ctime:tree},
  "group": {gid},
  "inode": 0,
  "mode": 493,
  "mtime": 1000000000,
  "name": "tree",
  "owner": {uid},
  "parent": 0,
  "size": {size:tree},
  "type": "directory"
}
)"},
      {.what = "empty file, both layouts",
       .make =
           [](const TempDir& d) {
             // An empty regular file has "content": [], whereas a node whose content is not read
             // has null.
             write_file(d / "n", "", 0640);
             set_times(d / "n");
           },
       .scanned = "{dir}/n",
       .compact = single_node("[]", "0", "regular"),
       .indented = R"(2{
  "atime": 4000000000,
  "children": [],
  "content": [],
  "ctime": {ctime:n},
  "group": {gid},
  "inode": 0,
  "mode": 416,
  "mtime": 1000000000,
  "name": "n",
  "owner": {uid},
  "parent": 0,
  "size": 0,
  "type": "regular"
}
)"},
      {.what = "empty directory",
       .make =
           [](const TempDir& d) {
             // The mode is 0640, without search permission, so that single_node fits this row as
             // well. With no entries there is nothing to look up inside.
             make_directory(d / "n", 0640);
             set_times(d / "n");
           },
       .scanned = "{dir}/n",
       .compact = single_node("null", "{size:n}", "directory")},
      {.what = "fifo",
       .make =
           [](const TempDir& d) {
             // Opening a FIFO for reading blocks until a writer comes, and none does here, so a
             // tool that opened it in the usual way would hang.
             ASSERT_EQ(::mkfifo((d / "n").c_str(), 0640), 0);
             set_times(d / "n");
           },
       .scanned = "{dir}/n",
       .compact = single_node("null", "0", "fifo")},
      {.what = "socket",
       .make =
           [](const TempDir& d) {
             make_socket(d / "n");
             // bind takes no mode and leaves the node with one that depends on the umask, so the
             // 0640 that single_node expects is set afterwards.
             ASSERT_EQ(::chmod((d / "n").c_str(), 0640), 0);
             set_times(d / "n");
           },
       .scanned = "{dir}/n",
       .compact = single_node("null", "0", "socket")},
      {.what = "character device (a copy of /dev/zero: never opened, so never endless)",
       .make =
           [](const TempDir& d) {
             // Making a device node needs privilege, so this row and the next fail in `make` for
             // an ordinary user.
             ASSERT_EQ(::mknod((d / "n").c_str(), S_IFCHR | 0640, makedev(1, 5)), 0);
             set_times(d / "n");
           },
       .scanned = "{dir}/n",
       .compact = single_node("null", "0", "character")},
      {.what = "block device",
       .make =
           [](const TempDir& d) {
             // mknod does not check that a driver answers to these numbers, so no such device has
             // to exist.
             ASSERT_EQ(::mknod((d / "n").c_str(), S_IFBLK | 0640, makedev(7, 250)), 0);
             set_times(d / "n");
           },
       .scanned = "{dir}/n",
       .compact = single_node("null", "0", "block")},
  };

  // The root's name is the last part of the path as given.
  auto make_d = [](const TempDir& d) {
    make_directory(d / "d");
    set_times(d / "d");
  };
  // A trailing slash leaves an empty last part, so the name is "". For "." the tool runs inside
  // "d", and the name is "." rather than the directory's real one.
  for (const auto& [scanned, name, inside] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {"{dir}/d", "d", false}, {"{dir}/d/", "", false}, {".", ".", true}}) {
    // Only the "name" member is exchanged in the golden; {ctime:d} and {size:d} still refer to the
    // same directory. For the first row the exchange puts "d" in place of "d".
    cases.push_back(
        {.what = "root given as " + scanned,
         .make = make_d,
         .scanned = scanned,
         .compact = replace_all(directory_d(""), R"("name": "d")", "\"name\": \"" + name + "\""),
         .working_directory = inside ? "d" : ""});
  }

  std::vector<TreeCase> links = {
      {.what = "name with control, quote, backslash, DEL and non-UTF-8 bytes",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             // In the document the control bytes, the quote and the backslash are escaped, while
             // DEL and the bytes from 0x80 up stay raw. The golden alternates raw and ordinary
             // literals because a raw literal would keep \x7f as four characters. Its ctime
             // placeholder holds the name's real bytes, since it is a path to look up.
             write_file(d / "d/\x01\x1b\x7f\"\\\n\t \xff\xc3\xa9", "x");
             set_all_times(d, {"d/\x01\x1b\x7f\"\\\n\t \xff\xc3\xa9", "d"});
           },
       .scanned = "{dir}/d",
       .compact = directory_d(R"({"atime": 4000000000,"children": [],"content": [120],)"
                              "\"ctime\": {ctime:d/\x01\x1b\x7f\"\\\n\t \xff\xc3\xa9},"
                              R"("group": {gid},"inode": 1,"mode": 420,"mtime": 1000000000,)"
                              R"("name": "\u0001\u001b)"
                              "\x7f"
                              R"(\"\\\n\t )"
                              "\xff\xc3\xa9"
                              R"(","owner": {uid},"parent": 0,"size": 1,"type": "regular"})")},
      {.what = "hard and symbolic link to one file: the content twice",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             write_file(d / "target", "hi", 0444);
             // The two entries lead to one file and agree in all but name and number. Which of
             // them is listed first is up to the system, so {listed:d:1} and {listed:d:2} supply
             // the names. Mode 292 is 0444.
             ASSERT_EQ(::link((d / "target").c_str(), (d / "d/hard").c_str()), 0);
             // A relative target is resolved from the directory that holds the link, so
             // "../target" is the file beside "d".
             make_symlink("../target", d / "d/soft");
             set_all_times(d, {"target", "d"});
           },
       .scanned = "{dir}/d",
       .compact =
           directory_d(R"({"atime": 4000000000,"children": [],"content": [104,105],)"
                       R"("ctime": {ctime:target},"group": {gid},"inode": 1,"mode": 292,)"
                       R"("mtime": 1000000000,"name": "{listed:d:1}","owner": {uid},"parent": 0,)"
                       R"("size": 2,"type": "regular"},)"
                       R"({"atime": 4000000000,"children": [],"content": [104,105],)"
                       R"("ctime": {ctime:target},"group": {gid},"inode": 2,"mode": 292,)"
                       R"("mtime": 1000000000,"name": "{listed:d:2}","owner": {uid},"parent": 0,)"
                       R"("size": 2,"type": "regular"})")},
      {.what = "dangling link below the root keeps its parent",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_directory(d / "d/s");
             // Nothing can be read about a missing target, so times, mode, owner, group and size
             // are 0 and the type is "not_found". The number 2 and the parent 1 are still the
             // node's real place in the tree.
             make_symlink("gone", d / "d/s/l");
             set_all_times(d, {"d/s", "d"});
           },
       .scanned = "{dir}/d",
       .compact = directory_d(directory_node(
           "d/s", "s", 1, 0,
           R"({"atime": 0,"children": [],"content": null,"ctime": 0,"group": 0,"inode": 2,)"
           R"("mode": 0,"mtime": 0,"name": "l","owner": 0,"parent": 1,"size": 0,)"
           R"("type": "not_found"})"))},
      {.what = "link to a directory elsewhere is descended",
       .make =
           [](const TempDir& d) {
             make_directory(d / "elsewhere");
             write_file(d / "elsewhere/f", "");
             make_directory(d / "d");
             // The node takes its name "l" from the link and its other values from "elsewhere",
             // which is why the times are set on the target and not on the link.
             make_symlink("../elsewhere", d / "d/l");
             set_all_times(d, {"elsewhere/f", "elsewhere", "d"});
           },
       .scanned = "{dir}/d",
       .compact = directory_d(directory_node(
           "elsewhere", "l", 1, 0,
           R"({"atime": 4000000000,"children": [],"content": [],"ctime": {ctime:elsewhere/f},)"
           R"("group": {gid},"inode": 2,"mode": 420,"mtime": 1000000000,"name": "f",)"
           R"("owner": {uid},"parent": 1,"size": 0,"type": "regular"})"))},
      {.what = "link to a sibling directory: the sibling's tree twice",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_directory(d / "d/a");
             write_file(d / "d/a/f", "");
             // "a" is not on the way down to "b", so this is no cycle and the tree is written out
             // twice. The second visit takes new numbers, 3 and 4, and its file has parent 3.
             make_symlink("a", d / "d/b");
             set_all_times(d, {"d/a/f", "d/a", "d"});
           },
       .scanned = "{dir}/d",
       // Both entries show a's values, so only the names follow the listing.
       .compact = directory_d(
           directory_node(
               "d/a", "{listed:d:1}", 1, 0,
               R"({"atime": 4000000000,"children": [],"content": [],"ctime": {ctime:d/a/f},)"
               R"("group": {gid},"inode": 2,"mode": 420,"mtime": 1000000000,"name": "f",)"
               R"("owner": {uid},"parent": 1,"size": 0,"type": "regular"})") +
           "," +
           directory_node(
               "d/a", "{listed:d:2}", 3, 0,
               R"({"atime": 4000000000,"children": [],"content": [],"ctime": {ctime:d/a/f},)"
               R"("group": {gid},"inode": 4,"mode": 420,"mtime": 1000000000,"name": "f",)"
               R"("owner": {uid},"parent": 3,"size": 0,"type": "regular"})"))},
  };
  cases.insert(cases.end(), links.begin(), links.end());

  std::vector<TreeCase> special = {
      // Sizes, times and ids beyond 32 bits keep their true values. The file
      // is sparse and unreadable to the unprivileged user that runs the tool.
      {.what = "unreadable root file with values beyond 32 bits",
       .make =
           [](const TempDir& d) {
             write_file(d / "big", "", 0000);
             // The file grows to 5 GiB without taking up disk blocks. The size exceeds 4294967295,
             // the largest unsigned 32-bit value; the ids and times lie below that but above
             // 2147483647, so they would turn negative in a signed 32-bit integer.
             ASSERT_EQ(::truncate((d / "big").c_str(), 5368709120), 0);
             ASSERT_EQ(::chown((d / "big").c_str(), 3000000000u, 3000000001u), 0);
             // The mtime comes first and the atime second, as the golden shows.
             set_times(d / "big", 4102444800, 4200000000);
           },
       .scanned = "{dir}/big",
       .compact = "3Compact mode\n"
                  R"({"atime": 4200000000,"children": [],"content": null,"ctime": {ctime:big},)"
                  R"("group": 3000000001,"inode": 0,"mode": 0,"mtime": 4102444800,"name": "big",)"
                  R"("owner": 3000000000,"parent": 0,"size": 5368709120,"type": "regular"})"
                  "\n",
       .err = "fsjson: \"{dir}/big\": Permission denied, content not read\n",
       .as_nobody = true},
      {.what = "unreadable file in a directory",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             // Content that may not be read costs a message and a null, not the run: the node
             // keeps its size and times, and the status stays 0. The rows in `errors` below end
             // with status 1 instead.
             write_file(d / "d/secret", "x", 0000);
             set_all_times(d, {"d/secret", "d"});
           },
       .scanned = "{dir}/d",
       .compact = directory_d(
           R"({"atime": 4000000000,"children": [],"content": null,"ctime": {ctime:d/secret},)"
           R"("group": {gid},"inode": 1,"mode": 0,"mtime": 1000000000,"name": "secret",)"
           R"("owner": {uid},"parent": 0,"size": 1,"type": "regular"})"),
       .err = "fsjson: \"{dir}/d/secret\": Permission denied, content not read\n",
       .as_nobody = true},
      // Pseudo-files: content is what lies before the end position found at
      // the open, so one that reports an end of 0 has "content": [] though
      // reading it gives data, and one that cannot be positioned at its end
      // has null.
      {.what = "pseudo-file with an end of 0",
       .make = [](const TempDir&) {},
       .scanned = "/proc/sys/kernel/hostname",
       .compact = "3Compact mode\n"
                  R"({"atime": {atime:/proc/sys/kernel/hostname},"children": [],"content": [],)"
                  R"("ctime": {ctime:/proc/sys/kernel/hostname},)"
                  R"("group": {group:/proc/sys/kernel/hostname},"inode": 0,"mode": 420,)"
                  R"("mtime": {mtime:/proc/sys/kernel/hostname},"name": "hostname",)"
                  R"("owner": {owner:/proc/sys/kernel/hostname},"parent": 0,"size": 0,)"
                  R"("type": "regular"})"
                  "\n"},
      {.what = "pseudo-file that cannot be positioned at its end",
       .make = [](const TempDir&) {},
       .scanned = "/proc/version",
       .compact = "3Compact mode\n"
                  R"({"atime": {atime:/proc/version},"children": [],"content": null,)"
                  R"("ctime": {ctime:/proc/version},"group": {group:/proc/version},"inode": 0,)"
                  R"("mode": 292,"mtime": {mtime:/proc/version},"name": "version",)"
                  R"("owner": {owner:/proc/version},"parent": 0,"size": 0,"type": "regular"})"
                  "\n"},
  };
  cases.insert(cases.end(), special.begin(), special.end());

  // Errors of the file system end the run: one line naming the path, status
  // 1, and nothing on standard output but the count.
  std::vector<TreeCase> errors = {
      {.what = "symbolic link loop",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_symlink("lo\x1bop", d / "d/lo\x1bop");
           },
       .scanned = "{dir}/d",
       .err = "fsjson: \"{dir}/d/lo\\u001bop\": Too many levels of symbolic links\n"},
      {.what = "unlistable directory",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             // Mode 0311 gives others search but not read permission: the directory can be
             // examined but not listed, so the message names the directory itself.
             make_directory(d / "d/locked", 0311);
           },
       .scanned = "{dir}/d",
       .err = "fsjson: \"{dir}/d/locked\": Permission denied\n"},
      {.what = "listable, unsearchable directory",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_directory(d / "d/closed");
             write_file(d / "d/closed/f", "");
             // Mode 0744 is the reverse case: others can read the names but not look them up. The
             // listing succeeds, and the failure comes at the first entry, whose path the message
             // gives.
             ASSERT_EQ(::chmod((d / "d/closed").c_str(), 0744), 0);
           },
       .scanned = "{dir}/d",
       .err = "fsjson: \"{dir}/d/closed/f\": Permission denied\n"},
      {.what = "existence check that cannot search",
       .make =
           [](const TempDir& d) {
             // The root path lies behind a directory that others cannot search. Whether the file
             // exists cannot be told, and that counts as an error, not as "not_found".
             make_directory(d / "closed", 0700);
             write_file(d / "closed/f", "");
           },
       .scanned = "{dir}/closed/f",
       .err = "fsjson: \"{dir}/closed/f\": Permission denied\n"},
  };
  // What these rows share is filled in here. The text before the document is out by the time the
  // error occurs: "3Compact mode" and a line feed with -c, a bare "2" without it. Both goldens are
  // set, so each error is checked in both layouts.
  for (TreeCase& error : errors) {
    error.compact = "3Compact mode\n";
    error.indented = "2";
    error.status = 1;
    error.as_nobody = true;
    cases.push_back(error);
  }

  // A link back to a directory on the way down is written as a node but not
  // descended, with a warning; the run still succeeds.
  std::vector<TreeCase> cycles = {
      {.what = "link to .",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_symlink(".", d / "d/self");
             // The times are set on "d" alone; the node "self" shows them too, because following
             // the link leads there.
             set_times(d / "d");
           },
       .scanned = "{dir}/d",
       .compact = directory_d(cycle_node("self", 1, 0)),
       .err = "fsjson: \"{dir}/d/self\": directory cycle, not descended\n"},
      {.what = "link to ..",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_directory(d / "d/sub");
             // Resolved from "d/sub", ".." is "d". The node's parent is 1, the directory that
             // holds the link, and the warning names the link's path, not the one it leads to.
             make_symlink("..", d / "d/sub/up");
             set_all_times(d, {"d/sub", "d"});
           },
       .scanned = "{dir}/d",
       .compact = directory_d(directory_node("d/sub", "sub", 1, 0, cycle_node("up", 2, 1))),
       .err = "fsjson: \"{dir}/d/sub/up\": directory cycle, not descended\n"},
      {.what = "link to an absolute ancestor",
       .make =
           [](const TempDir& d) {
             make_directory(d / "d");
             make_directory(d / "d/sub");
             make_directory(d / "d/sub/deeper");
             // This link goes up two levels by an absolute path, so a check that looked only at
             // the direct parent or at targets like "." and ".." would miss it.
             make_symlink(d / "d", d / "d/sub/deeper/root");
             set_all_times(d, {"d/sub/deeper", "d/sub", "d"});
           },
       .scanned = "{dir}/d",
       .compact = directory_d(directory_node(
           "d/sub", "sub", 1, 0,
           directory_node("d/sub/deeper", "deeper", 2, 1, cycle_node("root", 3, 2)))),
       .err = "fsjson: \"{dir}/d/sub/deeper/root\": directory cycle, not descended\n"},
  };
  cases.insert(cases.end(), cycles.begin(), cycles.end());

  // Messages name a path with DEL and C1 controls escaped, lone bytes
  // 0x80-0x9f as \xHH, while the document keeps the name's bytes as they are:
  // a cycle warning (the run succeeds) and a link loop (the run fails).
  const std::vector<MessageName> message_names = {
      {"x\x9b"
       "31m",
       "x\\x9b31m"},
      {"del\x7f", "del\\u007f"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"caf\xc3\xa9 \xc4\x9b", "caf\xc3\xa9 \xc4\x9b"},
  };
  for (const MessageName& message_name : message_names) {
    const std::string& name = message_name.name;
    const std::string& quoted = message_name.quoted;
    cases.push_back(
        {.what = "cycle warning naming " + quoted,
         .make =
             [name](const TempDir& d) {
               // The name is captured by value because `make` is called after tree_cases has
               // returned, when message_names no longer exists.
               make_directory(d / "d");
               make_symlink(".", d / ("d/" + name));
               set_times(d / "d");
             },
         .scanned = "{dir}/d",
         .compact = directory_d(cycle_node(name, 1, 0)),
         .err = "fsjson: \"{dir}/d/" + quoted + "\": directory cycle, not descended\n"});
    cases.push_back(
        {.what = "link loop naming " + quoted,
         .make =
             [name](const TempDir& d) {
               make_directory(d / "loop");
               // The target is the link's own name, resolved in "loop", so it leads back to
               // itself. This fails for any user, so the row does not need as_nobody.
               make_symlink(name, d / ("loop/" + name));
             },
         .scanned = "{dir}/loop",
         .compact = "3Compact mode\n",
         .err = "fsjson: \"{dir}/loop/" + quoted + "\": Too many levels of symbolic links\n",
         .status = 1});
  }
  return cases;
}

// Each row gets a fixture of its own, so no tree affects another. The checks are EXPECTs: a
// failing row reports output, messages and status together, and the remaining rows still run.
TEST(TreeOutput, WholeDocumentOfEachTree) {
  for (const TreeCase& test : tree_cases()) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    test.make(dir);
    RunOptions options;
    options.as_nobody = test.as_nobody;
    // Left unset when the row names none, so that the options keep their default.
    if (!test.working_directory.empty()) options.working_directory = dir / test.working_directory;
    std::string path = replace_all(test.scanned, "{dir}", dir.path.native());
    for (bool compact : {true, false}) {
      const std::string& golden = compact ? test.compact : test.indented;
      if (golden.empty()) continue;
      SCOPED_TRACE(compact ? "-c" : "indented");
      RunResult result = run_tool(
          compact ? std::vector<std::string>{"-c", path} : std::vector<std::string>{path}, options);
      // The golden is filled in after the run, from the tree the tool has just read. That works as
      // long as reading changes none of the values looked up.
      EXPECT_EQ(result.out, filled(golden, dir));
      EXPECT_EQ(result.err, filled(test.err, dir));
      EXPECT_EQ(result.status, test.status);
    }
  }
}

// Puts 0 in place of each ctime, so that documents of trees made at different moments can be
// compared: `"ctime": 1700000000,"group"` becomes `"ctime": 0,"group"`. The key cannot match
// inside a name, where quotes are escaped.
std::string without_ctimes(const std::string& document) {
  const std::string key = "\"ctime\": ";
  std::string out;
  out.reserve(document.size());
  std::size_t from = 0;
  for (std::size_t at = document.find(key); at != std::string::npos;
       at = document.find(key, from)) {
    std::size_t digits = at + key.size();
    out.append(document, from, digits - from);
    out += '0';
    // If the digits run to the end of the text, the search returns npos. The minimum turns that
    // into the size, from which the last append adds nothing; with npos it would throw.
    from = std::min(document.find_first_not_of("0123456789", digits), document.size());
  }
  out.append(document, from);
  return out;
}

// Files larger than the budget for content are read a stretch at a time, and
// their holes are written without being read: the text is the same as the
// same bytes written out in full give, read whole, at any depth and in both
// layouts. One file has data at both ends and in the middle, the other holes
// at both ends; both end off a page boundary.
TEST(TreeOutput, SparseFilesAreWrittenAsTheirBytes) {
  // 1048699 bytes: above the 256 KiB from which the sparse run streams, and 123 bytes past a
  // multiple of 4096.
  constexpr std::size_t kSize = (std::size_t{1} << 20) + 123;
  struct Data {
    std::size_t from;
    std::size_t length;
  };
  // Data at 0 to 5000, 521349 to 591349 and 1046699 to 1048699, the end of the file, with a hole
  // between each two. `middle` has just the 20 bytes from 524339, so that file begins and ends
  // with a hole.
  const std::vector<Data> ends = {{0, 5000}, {kSize / 2 - 3000, 70000}, {kSize - 2000, 2000}};
  const std::vector<Data> middle = {{kSize / 2 - 10, 20}};
  TempDir dir;
  // Builds the same tree with the same bytes in either form. "ends" lies directly in the root and
  // "middle" two directories further down, which gives their content different indentation.
  auto make = [&](const std::string& root, bool sparse) {
    make_directory(root);
    make_directory(root + "/x");
    make_directory(root + "/x/y");
    for (const auto& [name, runs] :
         {std::pair{root + "/ends", ends}, std::pair{root + "/x/y/middle", middle}}) {
      std::string bytes(kSize, '\0');
      for (const Data& data : runs) {
        for (std::size_t at = data.from; at < data.from + data.length; ++at) {
          // The values run from 1 to 251 and are never 0, so data cannot pass for a hole. The
          // period of 251 does not divide a power of two, so a stretch written from a place
          // shifted by a block size shows up as a difference.
          bytes[at] = static_cast<char>(at % 251 + 1);
        }
      }
      if (!sparse) {
        write_file(name, bytes);
      } else {
        // Writing at an offset past the end of the empty file leaves a hole before it.
        write_file(name, "");
        int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const Data& data : runs) {
          ASSERT_EQ(
              ::pwrite(fd, bytes.data() + data.from, data.length, static_cast<off_t>(data.from)),
              static_cast<ssize_t>(data.length));
        }
        // Adds the hole at the end of "middle". "ends" has its full size already, as its last run
        // stops at kSize.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ::close(fd);
      }
      set_times(name);
    }
    // Comes after both files are made, since adding entries moves a directory's times. The empty
    // string stands for the root itself.
    for (const char* directory : {"/x/y", "/x", ""}) set_times(root + directory);
  };
  make_directory(dir / "sparse");
  make_directory(dir / "plain");
  // Both roots are called "r" and are passed as "r" from different working directories, so the two
  // documents carry the same names.
  make(dir / "sparse/r", true);
  make(dir / "plain/r", false);
  RunOptions sparse;
  sparse.working_directory = dir / "sparse";
  // A budget of 1 MiB: files above 256 KiB are streamed.
  sparse.env = {"LD_PRELOAD=" FSJSON_RACE_PRELOAD, "FSJSON_RACE_MEMORY=16777216",
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  RunOptions plain;
  plain.working_directory = dir / "plain";
  for (bool compact : {true, false}) {
    std::vector<std::string> args{"r"};
    if (compact) args.insert(args.begin(), "-c");
    // One run over the plain tree serves as the reference for both streamed runs of the same
    // layout. Without it there is nothing to compare, hence the ASSERT.
    RunResult whole = run_tool(args, plain);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const char* cpus : {"", "0"}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "indented") + " on CPUs '" + cpus + "'");
      sparse.cpus = cpus;
      RunResult streamed = run_tool(args, sparse);
      // The texts are several megabytes long, and comparing them directly would print both in full
      // on a failure.
      EXPECT_EQ(first_mismatch(without_ctimes(whole.out), without_ctimes(streamed.out)), "");
      EXPECT_EQ(streamed.err, "");
      EXPECT_EQ(streamed.status, 0);
    }
  }
}

// A file larger than the address space the tool may take is read a stretch
// at a time rather than held whole: it is written in full, here a sparse
// one whose only data is at its end, through a pipe.
TEST(TreeOutput, FileLargerThanTheAddressSpaceIsWrittenInFull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime reserves more address space than the limit";
#else
  if (std::getenv("FSJSON_TEST_WRAPPER") != nullptr) {
    GTEST_SKIP() << "valgrind reserves more address space than the limit";
  }
  TempDir dir;
  std::string file = dir / "huge";
  write_file(file, "");
  // 512 MiB, or 536870912 bytes, without disk blocks. The three bytes appended below make it
  // 536870915, the size looked for in the output.
  ASSERT_EQ(::truncate(file.c_str(), std::int64_t{512} << 20), 0);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "end", 3), 3);
  ::close(fd);
  // The result has to be the same on one CPU and on as many of the first 64 as the machine has;
  // taskset accepts a range that goes beyond the CPUs present.
  for (const char* cpus : {"0", "0-63"}) {
    SCOPED_TRACE(std::string("CPUs ") + cpus);
    // ulimit -v counts in KiB, so the limit is 256 MiB, half the file's size. pipefail passes on a
    // failure of the tool, which the status of tail would hide. tail keeps the last 200 bytes of a
    // text of over 1 GiB, as each content byte takes at least a digit and a comma. The second
    // "bash" becomes $0, so the values after it are $1 to $3.
    RunResult result = run_command(
        {"bash", "-c",
         "ulimit -v 262144 && set -o pipefail && taskset -c \"$1\" \"$2\" -c \"$3\" | tail -c 200",
         "bash", cpus, FSJSON_BINARY, file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // 101, 110 and 100 are the bytes of "end". The zeros before them and the member after them
    // show that the hole and the data meet in the right place and that the array is closed.
    EXPECT_NE(result.out.find(",0,0,101,110,100],\"ctime\": "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(",\"size\": 536870915,\"type\": \"regular\"}\n"), std::string::npos)
        << result.out;
  }
#endif
}

// A hundred thousand entries in one directory, numbered in listing order.
TEST(TreeOutput, WideDirectory) {
  TempDir dir;
  make_directory(dir / "d");
  for (int entry = 0; entry < 100000; ++entry) {
    std::string name = dir / ("d/" + std::to_string(entry));
    int fd = ::creat(name.c_str(), 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    set_times(name);
  }
  // Set after the last entry is created, since each new entry moves the directory's times.
  set_times(dir / "d");
  RunResult result = run_tool({"-c", dir / "d"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string children;
  // The directory itself is number 0, so its entries start at 1.
  int inode = 1;
  // Listed after the run and without a change to the directory, so the names come in the order the
  // tool met them.
  for (const std::string& name : listing(dir / "d")) {
    if (inode > 1) children += ',';
    children += R"({"atime": 4000000000,"children": [],"content": [],"ctime": {ctime:d/)";
    children += name;
    children += R"(},"group": {gid},"inode": )";
    children += std::to_string(inode++);
    children += R"(,"mode": 420,"mtime": 1000000000,"name": ")";
    children += name;
    children += R"(","owner": {uid},"parent": 0,"size": 0,"type": "regular"})";
  }
  // With a hundred thousand nodes the documents are too long to print, so the first difference is
  // reported instead.
  EXPECT_EQ(first_difference(filled(directory_d(children), dir), result.out), "");
}

}  // namespace
