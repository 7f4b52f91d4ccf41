#include "tree/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "tree/directory_listing.h"
#include "tree/file_content.h"
#include "tree/file_status.h"

namespace {

struct DirectoryId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

struct Scan {
  std::int32_t next_inode = 0;
  std::string path;                    // of the object being scanned; entries extend it in place
  std::vector<DirectoryId> ancestors;  // directories from the root down to the current one
  std::vector<std::string>& cycles;
};

void record_metadata(TreeNode& node, const struct stat& status) {
  node.mode = status.st_mode & 0777u;
  node.owner = status.st_uid;
  node.group = status.st_gid;
  node.mtime = status.st_mtim.tv_sec;
  node.ctime = status.st_ctim.tv_sec;
  node.atime = status.st_atim.tv_sec;
  node.size = status.st_size;
}

TreeNode parse(Scan& scan, std::string name, std::int32_t parent_inode, bool regular_hint);

void scan_directory(Scan& scan, TreeNode& node, const struct stat& status) {
  DirectoryId id{status.st_dev, status.st_ino};
  if (std::find(scan.ancestors.begin(), scan.ancestors.end(), id) != scan.ancestors.end()) {
    scan.cycles.push_back(scan.path);
    return;
  }
  std::vector<DirectoryEntry> entries = list_directory(scan.path);
  scan.ancestors.push_back(id);
  std::size_t length = scan.path.size();
  node.children.reserve(entries.size());
  for (DirectoryEntry& entry : entries) {
    if (scan.path.empty() || scan.path.back() != '/') scan.path += '/';
    scan.path += entry.name;
    node.children.push_back(parse(scan, std::move(entry.name), node.inode, entry.regular_hint));
    scan.path.resize(length);
  }
  scan.ancestors.pop_back();
}

TreeNode parse(Scan& scan, std::string name, std::int32_t parent_inode, bool regular_hint) {
  TreeNode node;
  node.inode = scan.next_inode++;
  node.name = std::move(name);
  node.parent = parent_inode;  // set whether or not the status query succeeds
  // An entry listed as a regular file is opened straight away and its
  // metadata taken from the descriptor: one status query instead of two.
  // Anything else it turns out to be, or an open that fails, goes the
  // general way below, so the outcome is the same.
  if (regular_hint) {
    std::optional<OpenFile> file = open_file(scan.path);
    if (file && S_ISREG(file->status.st_mode)) {
      node.type = std::filesystem::file_type::regular;
      record_metadata(node, file->status);
      node.content = read_content(*file, scan.path);
      return node;
    }
  }
  std::optional<struct stat> status = query_status(scan.path);
  if (!status) {
    node.type = std::filesystem::file_type::not_found;
    return node;
  }
  node.type = file_type_of(*status);
  record_metadata(node, *status);
  if (node.type == std::filesystem::file_type::directory) {
    scan_directory(scan, node, *status);
  } else if (node.type == std::filesystem::file_type::regular) {
    node.content = read_content(scan.path);
  }
  return node;
}

}  // namespace

TreeNode parse_tree(const std::filesystem::path& path, std::vector<std::string>& cycles) {
  Scan scan{0, path.native(), {}, cycles};
  return parse(scan, path.filename().native(), 0, false);
}

TreeNode parse_tree(const std::filesystem::path& path) {
  std::vector<std::string> cycles;
  return parse_tree(path, cycles);
}
