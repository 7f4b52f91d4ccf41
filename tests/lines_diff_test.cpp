// fsjson-lines --diff end to end: every kind of change to a tree, found by
// --diff OLD --tree (on one CPU and all) and by --diff OLD NEW, checked
// against what the test itself lists of the tree before and after (lstat and
// SHA-256 of every path), values and order included; the trouble cases with
// their statuses and messages, and nothing on standard output; lines of a
// document, of --content and of a tree compared with each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "content/sha256.h"
#include "support/fixture.h"
#include "support/json_reader.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

RunOptions input_from(const std::string& path) {
  RunOptions options;
  options.stdin_path = path;
  return options;
}

// What the lines say of one path, as the test finds it with lstat.
struct Entry {
  std::string type;
  std::int64_t mode = 0;
  std::int64_t owner = 0;
  std::int64_t group = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t links = 0;
  std::optional<std::string> target;  // a link's
  std::optional<std::string> sha256;  // a regular file's
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The members --diff compares by default, of lines with --physical.
const std::vector<std::string> kCompared = {"group",  "links", "mode",   "mtime", "owner",
                                            "sha256", "size",  "target", "type"};

std::string hex_sha256(const std::string& bytes) {
  Sha256 digest = make_sha256();
  sha256_begin(digest);
  sha256_add(digest, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : sha256_value(digest)) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

std::string type_of(mode_t mode) {
  if (S_ISREG(mode)) return "regular";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

Entry entry_of(const std::string& path, std::int64_t mode_mask) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  Entry entry;
  entry.type = type_of(status.st_mode);
  entry.mode = status.st_mode & mode_mask;
  entry.owner = status.st_uid;
  entry.group = status.st_gid;
  entry.size = status.st_size;
  entry.mtime = status.st_mtim.tv_sec;
  entry.links = static_cast<std::int64_t>(status.st_nlink);
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  if (S_ISLNK(status.st_mode)) entry.target = fs::read_symlink(path).native();
  if (S_ISREG(status.st_mode)) entry.sha256 = hex_sha256(read_file(path));
  return entry;
}

// Every path below `root` and its own ("."), as --relative names them.
std::map<std::string, Entry> listing(const std::string& root, std::int64_t mode_mask) {
  std::map<std::string, Entry> entries;
  entries["."] = entry_of(root, mode_mask);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    entries[it->path().lexically_relative(root).native()] =
        entry_of(it->path().native(), mode_mask);
  }
  return entries;
}

// A member's value as a line holds it; nothing where the line has none.
std::optional<JsonValue> value_of(const Entry& entry, const std::string& member) {
  if (member == "type") return JsonValue(entry.type);
  if (member == "mode") return JsonValue(entry.mode);
  if (member == "owner") return JsonValue(entry.owner);
  if (member == "group") return JsonValue(entry.group);
  if (member == "size") return JsonValue(entry.size);
  if (member == "mtime") return JsonValue(entry.mtime);
  if (member == "links") return JsonValue(entry.links);
  if (member == "target") {
    return entry.target ? std::optional<JsonValue>(*entry.target) : std::nullopt;
  }
  if (member == "sha256") return entry.sha256 ? JsonValue(*entry.sha256) : JsonValue(nullptr);
  ADD_FAILURE() << "no member " << member;
  return std::nullopt;
}

std::vector<std::string> differing(const Entry& before, const Entry& after) {
  std::vector<std::string> members;
  for (const std::string& member : kCompared) {
    if (value_of(before, member) != value_of(after, member)) members.push_back(member);
  }
  return members;
}

// One change, as the test expects it and as it reads it from a line.
struct Change {
  std::string change;
  std::string from;                  // of a move
  std::vector<std::string> members;  // of a change or a move
  friend bool operator==(const Change&, const Change&) = default;
};

std::ostream& operator<<(std::ostream& out, const Change& change) {
  out << change.change;
  if (!change.from.empty()) out << " from " << change.from;
  for (const std::string& member : change.members) out << " " << member;
  return out;
}

// The changes between two listings; a path gone and a path new that are one
// object (device and inode) are one move.
std::map<std::string, Change> expected_changes(const std::map<std::string, Entry>& before,
                                               const std::map<std::string, Entry>& after) {
  std::map<std::string, Change> changes;
  std::set<std::string> paired;
  for (const auto& [path, entry] : after) {
    auto old = before.find(path);
    if (old != before.end()) {
      std::vector<std::string> members = differing(old->second, entry);
      if (!members.empty()) changes[path] = {"changed", "", members};
      continue;
    }
    Change change{"new", "", {}};
    for (const auto& [old_path, old_entry] : before) {
      if (after.contains(old_path) || paired.contains(old_path)) continue;
      if (old_entry.device != entry.device || old_entry.inode != entry.inode) continue;
      paired.insert(old_path);
      change = {"moved", old_path, differing(old_entry, entry)};
      break;
    }
    changes[path] = change;
  }
  for (const auto& [path, entry] : before) {
    if (!after.contains(path) && !paired.contains(path)) changes[path] = {"gone", "", {}};
  }
  return changes;
}

const JsonObject& object_of(const JsonValue& value) { return std::get<JsonObject>(value.value); }

const JsonValue* find_member(const JsonObject& object, const std::string& name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

std::vector<JsonValue> parse_lines(const std::string& text) {
  std::vector<JsonValue> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::optional<JsonValue> value = read_json(line);
    EXPECT_TRUE(value.has_value()) << line;
    if (value) lines.push_back(*value);
  }
  return lines;
}

std::string string_of(const JsonValue& value) { return std::get<std::string>(value.value); }

// Checks --diff's lines against the listings: the same changes, each
// value as the listing has it.
void check_diff_lines(const std::string& out, const std::map<std::string, Entry>& before,
                      const std::map<std::string, Entry>& after) {
  std::map<std::string, Change> expected = expected_changes(before, after);
  std::map<std::string, Change> found;
  for (const JsonValue& line : parse_lines(out)) {
    const JsonObject& object = object_of(line);
    std::string path = string_of(object.at("path"));
    Change change{string_of(object.at("change")), "", {}};
    if (const JsonValue* from = find_member(object, "from")) change.from = string_of(*from);
    if (const JsonValue* members = find_member(object, "members")) {
      for (const JsonValue& name : std::get<JsonArray>(members->value)) {
        change.members.push_back(string_of(name));
      }
    }
    EXPECT_TRUE(std::is_sorted(change.members.begin(), change.members.end())) << path;
    EXPECT_FALSE(found.contains(path)) << path << " twice";
    found[path] = change;
    // Each value the line gives is the listing's.
    auto check_side = [&](const char* side, const Entry* entry) {
      const JsonValue* values = find_member(object, side);
      ASSERT_EQ(values != nullptr, entry != nullptr) << path << " " << side;
      if (entry == nullptr) return;
      const JsonObject& held = object_of(*values);
      std::vector<std::string> names =
          change.change == "changed" || change.change == "moved" ? change.members : kCompared;
      for (const std::string& member : names) {
        std::optional<JsonValue> expected_value = value_of(*entry, member);
        const JsonValue* value = find_member(held, member);
        EXPECT_EQ(value != nullptr, expected_value.has_value()) << path << " " << side << member;
        if (value != nullptr && expected_value) {
          EXPECT_TRUE(*value == *expected_value) << path << " " << side << " " << member;
        }
      }
      EXPECT_LE(held.size(), names.size()) << path << " " << side;
    };
    const std::string& old_path = change.change == "moved" ? change.from : path;
    check_side("old", change.change == "new" ? nullptr : &before.at(old_path));
    check_side("new", change.change == "gone" ? nullptr : &after.at(path));
  }
  for (const auto& [path, change] : expected) {
    auto it = found.find(path);
    if (it == found.end()) {
      ADD_FAILURE() << "not reported: " << path << " " << change;
    } else {
      EXPECT_EQ(it->second, change) << path;
    }
  }
  for (const auto& [path, change] : found) {
    if (!expected.contains(path))
      ADD_FAILURE() << "reported, not changed: " << path << " " << change;
  }
}

// The paths of lines, in their order.
std::vector<std::string> paths_of(const std::string& lines) {
  std::vector<std::string> paths;
  for (const JsonValue& line : parse_lines(lines)) {
    paths.push_back(string_of(object_of(line).at("path")));
  }
  return paths;
}

// The documented order: the new side's order, then the gone paths in the
// old side's.
void check_order(const std::string& out, const std::string& old_lines,
                 const std::string& new_lines) {
  std::vector<std::string> old_paths = paths_of(old_lines);
  std::vector<std::string> new_paths = paths_of(new_lines);
  auto place = [](const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) - paths.begin();
  };
  bool in_gone = false;
  std::ptrdiff_t last = -1;
  for (const JsonValue& line : parse_lines(out)) {
    const JsonObject& object = object_of(line);
    std::string path = string_of(object.at("path"));
    bool gone = string_of(object.at("change")) == "gone";
    if (gone && !in_gone) {
      in_gone = true;
      last = -1;
    }
    EXPECT_FALSE(in_gone && !gone) << path << " after the gone paths";
    std::ptrdiff_t at = place(gone ? old_paths : new_paths, path);
    EXPECT_GT(at, last) << path << " out of order";
    last = at;
  }
}

constexpr std::string_view kKept = "keep\n";

// The tree every change is made to. A file with the setuid bit shows
// whether --physical lines hold the special bits.
void base_tree(const std::string& root) {
  make_directory(root);
  write_file(root + "/keep.txt", kKept);
  write_file(root + "/edit.txt", "abcdef\n");
  write_file(root + "/perm.txt", "p\n");
  write_file(root + "/run.sh", "x\n", 0755);
  write_file(root + "/probe", "s\n", 0755);
  ASSERT_EQ(::chmod((root + "/probe").c_str(), 04755), 0);
  make_directory(root + "/shared");
  make_directory(root + "/tree");
  make_directory(root + "/tree/sub");
  write_file(root + "/tree/sub/deep.txt", "deep\n");
  write_file(root + "/tree/top.txt", "top\n");
  make_symlink("keep.txt", root + "/link");
  write_file(root + "/grow.txt", "grow\n");
  write_file(root + "/cut.txt", "cut me\n");
  write_file(root + "/old.txt", "old\n");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    set_times(it->path().native());
  }
  set_times(root);
}

void check_call(int result, const char* what) {
  ASSERT_EQ(result, 0) << what << ": " << std::strerror(errno);
}

struct Mutation {
  const char* name;
  std::function<void(const std::string&)> apply;
  bool needs_root = false;
};

std::vector<Mutation> mutations() {
  auto at = [](const std::string& root, const char* relative) { return root + "/" + relative; };
  return {
      {"content changed, size and mtime kept",
       [=](const std::string& root) {
         write_file(at(root, "edit.txt"), "ABCDEF\n");
         set_times(at(root, "edit.txt"));
       }},
      {"chmod",
       [=](const std::string& root) {
         check_call(::chmod(at(root, "perm.txt").c_str(), 0600), "chmod");
       }},
      {"setuid",
       [=](const std::string& root) {
         check_call(::chmod(at(root, "run.sh").c_str(), 04755), "chmod");
       }},
      {"setgid",
       [=](const std::string& root) {
         check_call(::chmod(at(root, "shared").c_str(), 02755), "chmod");
       }},
      {"sticky",
       [=](const std::string& root) {
         check_call(::chmod(at(root, "shared").c_str(), 01777), "chmod");
       }},
      {"chown",
       [=](const std::string& root) {
         check_call(::lchown(at(root, "keep.txt").c_str(), 65534, 65534), "lchown");
       },
       true},
      {"rename",
       [=](const std::string& root) {
         check_call(::rename(at(root, "old.txt").c_str(), at(root, "renamed.txt").c_str()),
                    "rename");
       }},
      {"delete",
       [=](const std::string& root) {
         check_call(::unlink(at(root, "grow.txt").c_str()), "unlink");
       }},
      {"new file", [=](const std::string& root) { write_file(at(root, "new.txt"), "new\n"); }},
      {"new nested directory",
       [=](const std::string& root) {
         make_directory(at(root, "fresh"));
         make_directory(at(root, "fresh/inner"));
         write_file(at(root, "fresh/inner/leaf.txt"), "leaf\n");
       }},
      {"file to symlink",
       [=](const std::string& root) {
         check_call(::unlink(at(root, "edit.txt").c_str()), "unlink");
         make_symlink("keep.txt", at(root, "edit.txt"));
       }},
      // The same length: the size does not change with it.
      {"symlink retargeted",
       [=](const std::string& root) {
         check_call(::unlink(at(root, "link").c_str()), "unlink");
         make_symlink("grow.txt", at(root, "link"));
       }},
      {"hard link added",
       [=](const std::string& root) {
         check_call(::link(at(root, "keep.txt").c_str(), at(root, "keep-too.txt").c_str()), "link");
       }},
      {"truncate",
       [=](const std::string& root) {
         check_call(::truncate(at(root, "cut.txt").c_str(), 0), "truncate");
       }},
      {"append",
       [=](const std::string& root) {
         int fd = ::open(at(root, "grow.txt").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more\n", 5), 5);
         ::close(fd);
       }},
      {"file to directory",
       [=](const std::string& root) {
         check_call(::unlink(at(root, "perm.txt").c_str()), "unlink");
         make_directory(at(root, "perm.txt"));
       }},
      {"subtree removed", [=](const std::string& root) { fs::remove_all(at(root, "tree")); }},
      {"mtime moved back",
       [=](const std::string& root) { set_times(at(root, "keep.txt"), kMtime - 1000); }},
  };
}

enum class Against { tree_all_cpus, tree_one_cpu, lines_file };

const char* name_of(Against against) {
  switch (against) {
    case Against::tree_all_cpus:
      return "--diff OLD --tree";
    case Against::tree_one_cpu:
      return "--diff OLD --tree, one CPU";
    case Against::lines_file:
      return "--diff OLD NEW";
  }
  return "";
}

TEST(LinesDiff, EveryKindOfChangeAgainstTheTestsOwnListing) {
  for (const Mutation& mutation : mutations()) {
    for (Against against : {Against::tree_all_cpus, Against::tree_one_cpu, Against::lines_file}) {
      SCOPED_TRACE(std::string(mutation.name) + ", " + name_of(against));
      if (mutation.needs_root && ::geteuid() != 0) continue;
      TempDir dir;
      std::string root = dir / "root";
      base_tree(root);
      RunResult old = run_lines({"--tree", root, "--physical", "--relative"});
      ASSERT_EQ(old.status, 0) << old.err;
      write_file(dir / "old.jsonl", old.out);
      // The special bits, where --physical lines hold them.
      bool special = old.out.find("\"mode\":2541,\"mtime\":" + std::to_string(kMtime) +
                                  ",\"mtime_ns\":0,\"name\":\"probe\"") != std::string::npos;
      std::int64_t mask = special ? 07777 : 0777;
      std::map<std::string, Entry> before = listing(root, mask);
      mutation.apply(root);
      std::map<std::string, Entry> after = listing(root, mask);
      RunResult diff;
      std::string new_lines;
      if (against == Against::lines_file) {
        RunResult now = run_lines({"--tree", root, "--physical", "--relative"});
        ASSERT_EQ(now.status, 0) << now.err;
        new_lines = now.out;
        write_file(dir / "new.jsonl", now.out);
        diff = run_lines({"--diff", dir / "old.jsonl", dir / "new.jsonl"});
      } else {
        RunOptions options;
        if (against == Against::tree_one_cpu) options.cpus = "0";
        diff = run_lines({"--diff", dir / "old.jsonl", "--tree", root, "--physical", "--relative"},
                         options);
        new_lines = run_lines({"--tree", root, "--physical", "--relative"}).out;
      }
      EXPECT_EQ(diff.err, "");
      EXPECT_EQ(diff.status, expected_changes(before, after).empty() ? 0 : 1);
      check_diff_lines(diff.out, before, after);
      check_order(diff.out, old.out, new_lines);
    }
  }
}

struct Trouble {
  const char* name;
  std::vector<std::string> args;  // "{OLD}", "{NEW}" and "{DIR}" stand for the files
  std::string old_text;
  std::string new_text;
  std::string err;  // "{OLD}" and "{NEW}" for their paths
  int status = 2;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

TEST(LinesDiff, TroubleIsStatusTwoAMessageAndNothingWritten) {
  const std::string kLine = "{\"path\":\"a\",\"size\":1}\n";
  const std::string kUsage =
      "; usage: fsjson-lines --diff OLD [--ignore MEMBER,...] [--compare MEMBER,...] "
      "NEW|--tree PATH [--no-digest] [--stable] [--relative] [--physical] [--keep-going] "
      "[--one-file-system] [--exclude PATTERN]... [--reuse OLD]\n";
  // Far more lines than a batch parsed at a time holds.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{\"path\":\"p" + std::to_string(i) + "\"}\n";
  const std::vector<Trouble> cases = {
      {"a line not valid far into NEW",
       {"--diff", "{OLD}", "{NEW}"},
       many,
       many + "{\"path\":1}\n" + many,
       "fsjson-lines: \"{NEW}\": line 20001: \"path\" is not a string\n"},
      {"a path twice far into OLD",
       {"--diff", "{OLD}", "{NEW}"},
       many + many,
       kLine,
       "fsjson-lines: \"{OLD}\": line 20001: path \"p0\" given twice\n"},
      {"OLD missing",
       {"--diff", "{DIR}/missing", "{NEW}"},
       kLine,
       kLine,
       "fsjson-lines: \"{DIR}/missing\": No such file or directory\n"},
      {"OLD a directory",
       {"--diff", "{DIR}", "{NEW}"},
       kLine,
       kLine,
       "fsjson-lines: \"{DIR}\": Is a directory\n"},
      {"OLD cut short",
       {"--diff", "{OLD}", "{NEW}"},
       kLine + "{\"path\":\"b\"",
       kLine,
       "fsjson-lines: \"{OLD}\": line 2: cut short (no line feed at its end)\n"},
      {"NEW cut short",
       {"--diff", "{OLD}", "{NEW}"},
       kLine,
       "{\"path\":\"a\",\"size\":1}",
       "fsjson-lines: \"{NEW}\": line 1: cut short (no line feed at its end)\n"},
      {"OLD empty",
       {"--diff", "{OLD}", "{NEW}"},
       "",
       kLine,
       "fsjson-lines: \"{OLD}\": no line: not a snapshot\n"},
      {"not an object",
       {"--diff", "{OLD}", "{NEW}"},
       kLine,
       kLine + "[1]\n",
       "fsjson-lines: \"{NEW}\": line 2: not an object\n"},
      {"not JSON",
       {"--diff", "{OLD}", "{NEW}"},
       "{\"path\":\"a\",}\n",
       kLine,
       "fsjson-lines: \"{OLD}\": line 1: not valid JSON: Missing a name for object member. "
       "(byte 13)\n"},
      {"no path",
       {"--diff", "{OLD}", "{NEW}"},
       "{\"size\":1}\n",
       kLine,
       "fsjson-lines: \"{OLD}\": line 1: no \"path\"\n"},
      {"a member twice",
       {"--diff", "{OLD}", "{NEW}"},
       kLine,
       "{\"path\":\"a\",\"size\":1,\"size\":2}\n",
       "fsjson-lines: \"{NEW}\": line 1: member \"size\" given twice\n"},
      {"a path twice in OLD",
       {"--diff", "{OLD}", "{NEW}"},
       kLine + kLine,
       kLine,
       "fsjson-lines: \"{OLD}\": line 2: path \"a\" given twice\n"},
      {"a path twice in NEW",
       {"--diff", "{OLD}", "{NEW}"},
       kLine,
       kLine + kLine,
       "fsjson-lines: \"{NEW}\": line 2: path \"a\" given twice\n"},
      {"a new path twice in NEW",
       {"--diff", "{OLD}", "{NEW}"},
       kLine,
       "{\"path\":\"b\"}\n{\"path\":\"b\"}\n",
       "fsjson-lines: \"{NEW}\": line 2: path \"b\" given twice\n"},
      {"content not bytes",
       {"--diff", "{OLD}", "{NEW}"},
       "{\"path\":\"a\",\"content\":[256]}\n",
       kLine,
       "fsjson-lines: \"{OLD}\": line 1: \"content\" holds a value that is not a byte\n"},
      {"a tree that fails",
       {"--diff", "{OLD}", "--tree", "{DIR}/missing"},
       kLine,
       kLine,
       "fsjson-lines: \"{DIR}/missing\": No such file or directory\n"},
      {"no NEW",
       {"--diff", "{OLD}"},
       kLine,
       kLine,
       "fsjson-lines: --diff OLD needs one NEW or --tree PATH" + kUsage},
      {"NEW and a tree",
       {"--diff", "{OLD}", "--tree", "{DIR}", "{NEW}"},
       kLine,
       kLine,
       "fsjson-lines: --diff OLD --tree takes no NEW" + kUsage},
      {"standard input twice",
       {"--diff=-", "-"},
       kLine,
       kLine,
       "fsjson-lines: standard input can be OLD or NEW, not both" + kUsage},
      {"--content",
       {"--diff", "{OLD}", "--content", "--tree", "{DIR}"},
       kLine,
       kLine,
       "fsjson-lines: --content and --diff exclude each other" + kUsage},
      {"--ignore path",
       {"--diff", "{OLD}", "--ignore", "size,path", "{NEW}"},
       kLine,
       kLine,
       "fsjson-lines: --ignore: \"path\" is what lines are matched by, always compared" + kUsage},
      {"--compare without --diff",
       {"--compare", "ctime", "{NEW}"},
       kLine,
       kLine,
       "fsjson-lines: --ignore and --compare need --diff; usage: fsjson-lines [--content] "
       "[--stable] [--relative] [DOCUMENT|-]\n",
       1},
  };
  for (const Trouble& trouble : cases) {
    SCOPED_TRACE(trouble.name);
    TempDir dir;
    std::string old_path = dir / "old.jsonl";
    std::string new_path = dir / "new.jsonl";
    write_file(old_path, trouble.old_text);
    write_file(new_path, trouble.new_text);
    std::vector<std::string> args;
    for (const std::string& arg : trouble.args) {
      args.push_back(replaced(replaced(replaced(arg, "{OLD}", old_path), "{NEW}", new_path),
                              "{DIR}", dir.path.native()));
    }
    RunResult result = run_lines(args);
    EXPECT_EQ(result.status, trouble.status);
    EXPECT_EQ(result.out, "");
    std::string err =
        replaced(replaced(replaced(trouble.err, "{OLD}", old_path), "{NEW}", new_path), "{DIR}",
                 dir.path.native());
    EXPECT_EQ(result.err, err);
  }
}

// A tree with a little of everything the lines describe.
void varied_tree(const std::string& root) {
  make_directory(root);
  write_file(root + "/a.txt", "alpha\n");
  write_file(root + "/empty", "");
  make_directory(root + "/d");
  write_file(root + "/d/b.bin", std::string("\0\1\2\377", 4));
  write_file(root + "/d/caf\xc3\xa9 \"q\"", "e\n");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    set_times(it->path().native());
  }
  set_times(root);
}

TEST(LinesDiff, LinesOfEveryKindCompare) {
  TempDir dir;
  std::string root = dir / "root";
  varied_tree(root);
  RunResult document = run_tool({"-c", root});
  ASSERT_EQ(document.status, 0);
  write_file(dir / "doc.json", document.out);
  RunResult from_document = run_lines({dir / "doc.json"});
  ASSERT_EQ(from_document.status, 0) << from_document.err;
  write_file(dir / "document.jsonl", from_document.out);
  RunResult content = run_lines({"--content", dir / "doc.json"});
  ASSERT_EQ(content.status, 0);
  write_file(dir / "content.jsonl", content.out);
  RunResult tree = run_lines({"--tree", root});
  write_file(dir / "tree.jsonl", tree.out);
  RunResult physical = run_lines({"--tree", root, "--physical"});
  write_file(dir / "physical.jsonl", physical.out);

  // A document's lines, its --content lines and a tree's are the same
  // snapshot: nothing differs.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--diff", dir / "document.jsonl", dir / "tree.jsonl"},
           {"--diff", dir / "content.jsonl", dir / "tree.jsonl"},
           {"--diff", dir / "content.jsonl", "--tree", root},
           {"--diff", dir / "document.jsonl", "--tree", root, "--stable"},
       }) {
    RunResult result = run_lines(args);
    EXPECT_EQ(result.status, 0) << args.back() << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  // Standard input as either side.
  RunResult from_stdin =
      run_lines({"--diff=-", dir / "tree.jsonl"}, input_from(dir / "content.jsonl"));
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  from_stdin = run_lines({"--diff", dir / "tree.jsonl", "-"}, input_from(dir / "content.jsonl"));
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;

  // What one side lacks is not compared, and said so once.
  RunResult no_digest = run_lines({"--diff", dir / "tree.jsonl", "--tree", root, "--no-digest"});
  EXPECT_EQ(no_digest.status, 0);
  EXPECT_EQ(no_digest.out, "");
  EXPECT_EQ(no_digest.err,
            "fsjson-lines: note: \"" + root + "\" has no \"sha256\": not compared\n");
  RunResult plain = run_lines({"--diff", dir / "physical.jsonl", dir / "tree.jsonl"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err,
            "fsjson-lines: note: \"" + dir / "tree.jsonl" + "\" has no \"links\": not compared\n");

  // The members compared: fewer with --ignore, more with --compare. Two roots
  // compared with --relative differ in the root's name only.
  write_file(root + "/a.txt", "ALPHA\n");
  set_times(root + "/a.txt");
  RunResult ignored =
      run_lines({"--diff", dir / "tree.jsonl", "--ignore", "sha256", "--tree", root});
  EXPECT_EQ(ignored.status, 0) << ignored.out;
  RunResult changed = run_lines({"--diff", dir / "tree.jsonl", "--tree", root});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(
      changed.out.find("{\"path\":\"root/a.txt\",\"change\":\"changed\",\"members\":[\"sha256\"],"),
      std::string::npos)
      << changed.out;
  std::string twin = dir / "twin";
  varied_tree(twin);
  RunResult relative = run_lines({"--tree", root, "--relative"});
  write_file(dir / "relative.jsonl", relative.out);
  RunResult named = run_lines({"--diff", dir / "relative.jsonl", "--tree", twin, "--relative",
                               "--compare", "name", "--ignore", "sha256"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out,
            "{\"path\":\".\",\"change\":\"changed\",\"members\":[\"name\"],\"old\":{\"name\":"
            "\"root\"},\"new\":{\"name\":\"twin\"}}\n");
}

// A tree of some tens of thousands of paths (no special mode bits), a few
// hundred of them changed in many ways at once: each found, by both forms,
// as the listing has it.
TEST(LinesDiff, ManyChangesInALargeTree) {
  TempDir dir;
  std::string root = dir / "root";
  make_directory(root);
  constexpr int kDirectories = 100;
  constexpr int kFiles = 300;
  for (int d = 0; d < kDirectories; ++d) {
    std::string sub = root + "/d" + std::to_string(d);
    make_directory(sub);
    for (int f = 0; f < kFiles; ++f) {
      write_file(sub + "/f" + std::to_string(f), "file " + std::to_string(d * kFiles + f) + "\n");
    }
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    set_times(it->path().native());
  }
  set_times(root);
  RunResult old = run_lines({"--tree", root, "--physical", "--relative"});
  ASSERT_EQ(old.status, 0) << old.err;
  write_file(dir / "old.jsonl", old.out);
  std::map<std::string, Entry> before = listing(root, 07777);
  for (int d = 0; d < kDirectories; d += 3) {
    std::string sub = root + "/d" + std::to_string(d);
    write_file(sub + "/f1", "FILE 1\n");
    set_times(sub + "/f1");
    check_call(::chmod((sub + "/f2").c_str(), 0600), "chmod");
    check_call(::rename((sub + "/f3").c_str(), (sub + "/moved").c_str()), "rename");
    check_call(::unlink((sub + "/f4").c_str()), "unlink");
    check_call(::link((sub + "/f5").c_str(), (sub + "/f5-too").c_str()), "link");
    check_call(::unlink((sub + "/f6").c_str()), "unlink");
    make_symlink("f7", sub + "/f6");
  }
  fs::remove_all(root + "/d1");
  std::map<std::string, Entry> after = listing(root, 07777);
  RunResult now = run_lines({"--tree", root, "--physical", "--relative"});
  write_file(dir / "new.jsonl", now.out);
  for (bool tree : {true, false}) {
    SCOPED_TRACE(tree ? "--diff OLD --tree" : "--diff OLD NEW");
    RunResult diff =
        tree ? run_lines({"--diff", dir / "old.jsonl", "--tree", root, "--physical", "--relative"})
             : run_lines({"--diff", dir / "old.jsonl", dir / "new.jsonl"});
    EXPECT_EQ(diff.status, 1) << diff.err;
    check_diff_lines(diff.out, before, after);
    check_order(diff.out, old.out, now.out);
  }
}

// With --keep-going, a tree read past its faults was not compared whole:
// what was found is written, the faults are warnings, and the status is 2.
TEST(LinesDiff, ATreeReadPastItsFaultsIsTrouble) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  std::string root = dir / "root";
  make_directory(root);
  make_directory(root + "/closed", 0700);
  write_file(root + "/closed/inside", "x\n");
  write_file(root + "/open.txt", "open\n");
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult old = run_lines({"--tree", root, "--relative", "--keep-going"}, nobody);
  ASSERT_EQ(old.status, 1) << old.err;
  write_file(dir / "old.jsonl", old.out);
  write_file(root + "/open.txt", "OPEN\n");
  RunResult diff = run_lines(
      {"--diff", dir / "old.jsonl", "--tree", root, "--relative", "--keep-going"}, nobody);
  EXPECT_EQ(diff.status, 2);
  EXPECT_EQ(diff.err, "fsjson-lines: \"" + root + "/closed\": Permission denied\n");
  EXPECT_EQ(paths_of(diff.out), std::vector<std::string>{"open.txt"}) << diff.out;
}

}  // namespace
