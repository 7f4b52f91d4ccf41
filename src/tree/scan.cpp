#include "tree/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "tree/directory_chain.h"
#include "tree/directory_listing.h"
#include "tree/file_status.h"

namespace {

struct DirectoryId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

struct DirectoryIdHash {
  std::size_t operator()(const DirectoryId& id) const noexcept {
    return std::hash<ino_t>()(id.inode) * 31 + std::hash<dev_t>()(id.device);
  }
};

// A directory whose entries are being visited.
struct OpenListing {
  std::uint32_t listing;
  std::size_t next = 0;
  std::vector<unsigned char> kinds;  // the listing's d_type of each entry
  std::size_t path_length;           // of the directory's own path
  DirectoryId id;
};

struct Scan {
  std::vector<std::string>& cycles;
  FileTree& tree;
  std::string path;  // of the object being examined; entries extend it in place
  DirectoryChain chain;
  std::unordered_set<DirectoryId, DirectoryIdHash> ancestors;
  std::vector<OpenListing> open;
};

void record(Scan& scan, TreeNode& node, const struct stat& status) {
  node.type = file_type_of(status);
  node.meta = metadata_of(status);
  if (node.type == std::filesystem::file_type::regular && status.st_size > scan.tree.largest_file) {
    scan.tree.largest_file = status.st_size;
    scan.tree.largest_file_path = scan.path;
  }
}

// Fills in the type and metadata of `name` in `dir_fd`. A directory's come
// from the descriptor its listing will be read through, which is returned
// (-1 for everything else), so the two cannot disagree. A name that stops
// resolving on the way is "not_found"; one that stops being a directory is
// taken as what it now is.
int examine(Scan& scan, int dir_fd, const char* name, unsigned char kind, TreeNode& node,
            struct stat& status) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (kind != DT_DIR) {
      std::optional<struct stat> found = query_status(dir_fd, name, scan.path);
      if (!found) break;
      if (!S_ISDIR(found->st_mode)) {
        record(scan, node, *found);
        return -1;
      }
    }
    int fd = open_directory(dir_fd, name);
    if (fd >= 0) {
      if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        throw_file_error("status", scan.path, error);
      }
      record(scan, node, status);
      return fd;
    }
    if (errno == ENOENT) break;
    if (errno != ENOTDIR) throw_file_error("list", scan.path, errno);
    kind = DT_UNKNOWN;  // replaced by something else: look again
  }
  node.type = std::filesystem::file_type::not_found;
  return -1;
}

// Lists the directory `node`, just examined with the descriptor `fd`, and
// makes it the one whose entries are visited next.
void enter_directory(Scan& scan, TreeNode& node, std::string name, int fd,
                     const struct stat& status) {
  DirectoryId id{status.st_dev, status.st_ino};
  if (scan.ancestors.contains(id)) {
    ::close(fd);
    scan.cycles.push_back(scan.path);
    return;
  }
  chain_push(scan.chain, std::move(name), fd);
  std::vector<DirectoryEntry> entries = list_directory(fd, scan.path);
  OpenListing listing{
      static_cast<std::uint32_t>(scan.tree.listings.size()), 0, {}, scan.path.size(), id};
  std::vector<TreeNode>& nodes = scan.tree.listings.emplace_back();
  nodes.resize(entries.size());
  listing.kinds.resize(entries.size());
  for (std::size_t at = 0; at < entries.size(); ++at) {
    nodes[at].name = std::move(entries[at].name);
    listing.kinds[at] = entries[at].kind;
  }
  node.listing = listing.listing;
  scan.ancestors.insert(id);
  scan.open.push_back(std::move(listing));
}

void leave_directory(Scan& scan) {
  scan.ancestors.erase(scan.open.back().id);
  scan.open.pop_back();
  chain_pop(scan.chain);
}

void visit_next_entry(Scan& scan) {
  OpenListing& listing = scan.open.back();
  std::size_t at = listing.next++;
  unsigned char kind = listing.kinds[at];
  // Nodes stay where they are while listings are added: each listing's
  // vector is allocated once.
  TreeNode& node = scan.tree.listings[listing.listing][at];
  scan.path.resize(listing.path_length);
  int dir_fd = chain_fd(scan.chain);
  if (dir_fd < 0) {
    // The directory itself went away after it was listed.
    if (!is_not_found(errno)) throw_file_error("open", scan.path, errno);
    node.type = std::filesystem::file_type::not_found;
    return;
  }
  if (scan.path.empty() || scan.path.back() != '/') scan.path += '/';
  scan.path += node.name;
  struct stat status {};
  int fd = examine(scan, dir_fd, node.name.c_str(), kind, node, status);
  if (fd >= 0) enter_directory(scan, node, node.name, fd, status);
}

}  // namespace

FileTree parse_tree(const std::string& path, std::vector<std::string>& cycles) {
  FileTree tree;
  tree.path = path;
  Scan scan{cycles, tree, path, {}, {}, {}};
  scan.tree.root.name = std::filesystem::path(path).filename().native();
  struct stat status {};
  int fd = examine(scan, AT_FDCWD, path.c_str(), DT_UNKNOWN, scan.tree.root, status);
  if (fd >= 0) enter_directory(scan, scan.tree.root, path, fd, status);
  while (!scan.open.empty()) {
    if (scan.open.back().next == scan.tree.listings[scan.open.back().listing].size()) {
      leave_directory(scan);
    } else {
      visit_next_entry(scan);
    }
  }
  return tree;
}

FileTree parse_tree(const std::string& path) {
  std::vector<std::string> cycles;
  return parse_tree(path, cycles);
}
