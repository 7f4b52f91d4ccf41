#include "tree/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// A directory the scan descended: where it hangs in the tree, for the
// ancestor check and to name paths in messages, so no walk keeps a path.
struct DirectoryRecord {
  const DirectoryRecord* parent;  // null for the root
  const TreeNode* node;
  std::size_t depth;
  DirectoryId id;
};

// A cycle warning or an error, kept with the node where a one-thread scan
// meets it, so that they can be put in that order once the scan is done.
struct ScanEvent {
  const TreeNode* position;
  const DirectoryRecord* directory;  // the directory holding `named`; null for the root
  const TreeNode* named;             // the object the message names
  int error = 0;                     // 0 for a directory cycle
};

struct LargestFile {
  std::int64_t size = 0;
  const DirectoryRecord* directory = nullptr;
  const TreeNode* node = nullptr;
};

// A directory examined and opened whose subtree is still to be walked.
struct SubtreeTask {
  const DirectoryRecord* parent;
  TreeNode* node;
  int fd;
  DirectoryId id;
};

// What the threads of one scan share; everything but `queued` under `mutex`.
struct SharedScan {
  FileTree& tree;
  std::size_t helpers;  // threads besides the calling one
  std::mutex mutex{};
  std::condition_variable wake{};
  std::vector<SubtreeTask> queue{};  // taken from the back, so the walk stays depth first
  std::atomic<std::size_t> queued = 0;
  std::size_t walking = 0;
  bool done = false;
  bool out_of_memory = false;
  std::unordered_multimap<DirectoryId, const DirectoryRecord*, DirectoryIdHash> instances{};
  std::deque<DirectoryRecord> records{};
  std::vector<ScanEvent> events{};
  LargestFile largest{};
  bool largest_tied = false;  // another walk saw a file of the same size
};

// A directory whose entries are being visited by one walk.
struct OpenListing {
  std::vector<TreeNode>* nodes;
  std::size_t next = 0;
  std::vector<unsigned char> kinds;  // the listing's d_type of each entry
  const DirectoryRecord* record;
};

// One thread's walk of one subtree.
struct Walk {
  SharedScan& shared;
  DirectoryChain chain;
  std::vector<OpenListing> open;
  LargestFile largest;
};

struct Examined {
  int fd = -1;  // a directory's descriptor, for its listing
  int error = 0;
  DirectoryId id{};
};

void record_status(TreeNode& node, const struct stat& status, LargestFile& largest,
                   const DirectoryRecord* directory) {
  node.type = file_type_of(status);
  node.meta = metadata_of(status);
  if (node.type == std::filesystem::file_type::regular && status.st_size > largest.size) {
    largest = {status.st_size, directory, &node};
  }
}

// Fills in the type and metadata of `name` in `dir_fd`. A directory's come
// from the descriptor its listing will be read through, which is returned,
// so the two cannot disagree. A name that stops resolving on the way is
// "not_found"; one that stops being a directory is taken as what it now is.
Examined examine(int dir_fd, const char* name, unsigned char kind, TreeNode& node,
                 LargestFile& largest, const DirectoryRecord* directory) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (kind != DT_DIR) {
      struct stat status {};
      if (::fstatat(dir_fd, name, &status, 0) != 0) {
        if (is_not_found(errno)) break;
        return {-1, errno, {}};
      }
      if (!S_ISDIR(status.st_mode)) {
        record_status(node, status, largest, directory);
        return {};
      }
    }
    int fd = open_directory(dir_fd, name);
    if (fd >= 0) {
      struct stat status {};
      if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        return {-1, error, {}};
      }
      record_status(node, status, largest, directory);
      return {fd, 0, {status.st_dev, status.st_ino}};
    }
    if (errno == ENOENT) break;
    if (errno != ENOTDIR) return {-1, errno, {}};
    kind = DT_UNKNOWN;  // replaced by something else: look again
  }
  node.type = std::filesystem::file_type::not_found;
  return {};
}

bool is_ancestor(const DirectoryRecord* candidate, const DirectoryRecord* directory) {
  while (directory != nullptr && directory->depth > candidate->depth) {
    directory = directory->parent;
  }
  return directory == candidate;
}

void add_event(SharedScan& shared, const ScanEvent& event) {
  std::lock_guard lock(shared.mutex);
  shared.events.push_back(event);
}

// Lists the directory `node`, just opened as `fd` below `parent`, and makes
// it the one whose entries the walk visits next. False when the walk must
// stop at an error.
bool enter_directory(Walk& walk, const DirectoryRecord* parent, TreeNode& node, int fd,
                     DirectoryId id) {
  SharedScan& shared = walk.shared;
  const DirectoryRecord* record = nullptr;
  {
    std::lock_guard lock(shared.mutex);
    auto [first, last] = shared.instances.equal_range(id);
    for (auto it = first; it != last; ++it) {
      if (!is_ancestor(it->second, parent)) continue;
      ::close(fd);
      shared.events.push_back({&node, parent, &node, 0});
      return true;
    }
    record = &shared.records.emplace_back(
        DirectoryRecord{parent, &node, parent == nullptr ? 0 : parent->depth + 1, id});
    shared.instances.emplace(id, record);
  }
  chain_push(walk.chain, node.name, fd);
  std::vector<DirectoryEntry> entries;
  try {
    entries = list_directory(fd, {});
  } catch (const std::filesystem::filesystem_error& error) {
    add_event(shared, {&node, parent, &node, error.code().value()});
    return false;
  }
  std::vector<TreeNode>* nodes = nullptr;
  {
    std::lock_guard lock(shared.mutex);
    nodes = &shared.tree.listings.emplace_back();
    node.listing = static_cast<std::uint32_t>(shared.tree.listings.size() - 1);
  }
  nodes->resize(entries.size());
  OpenListing listing{nodes, 0, std::vector<unsigned char>(entries.size()), record};
  for (std::size_t at = 0; at < entries.size(); ++at) {
    (*nodes)[at].name = std::move(entries[at].name);
    listing.kinds[at] = entries[at].kind;
  }
  walk.open.push_back(std::move(listing));
  return true;
}

// Whether a subtree should go to another thread: only while some would
// otherwise wait, so the queue, and the descriptors it holds, stay short.
bool hand_off(SharedScan& shared, const SubtreeTask& task) {
  if (shared.queued.load(std::memory_order_relaxed) >= shared.helpers) return false;
  {
    std::lock_guard lock(shared.mutex);
    shared.queue.push_back(task);
    shared.queued.fetch_add(1, std::memory_order_relaxed);
  }
  shared.wake.notify_one();
  return true;
}

bool visit_next_entry(Walk& walk) {
  OpenListing& listing = walk.open.back();
  std::size_t at = listing.next++;
  unsigned char kind = listing.kinds[at];
  const DirectoryRecord* record = listing.record;
  TreeNode& node = (*listing.nodes)[at];
  int dir_fd = chain_fd(walk.chain);
  if (dir_fd < 0) {
    // The directory itself went away after it was listed.
    if (is_not_found(errno)) {
      node.type = std::filesystem::file_type::not_found;
      return true;
    }
    add_event(walk.shared, {&node, record->parent, record->node, errno});
    return false;
  }
  Examined examined = examine(dir_fd, node.name.c_str(), kind, node, walk.largest, record);
  if (examined.error != 0) {
    add_event(walk.shared, {&node, record, &node, examined.error});
    return false;
  }
  if (examined.fd < 0) return true;
  // Handed off only when this walk has entries left to go on with: a
  // directory's last entry (the only one, down a chain) is walked here.
  bool more = listing.next < listing.nodes->size();
  SubtreeTask task{record, &node, examined.fd, examined.id};
  if (walk.shared.helpers > 0 && more && hand_off(walk.shared, task)) return true;
  return enter_directory(walk, record, node, examined.fd, examined.id);
}

void walk_subtree(SharedScan& shared, const SubtreeTask& task) {
  Walk walk{shared, {}, {}, {}};
  bool going = enter_directory(walk, task.parent, *task.node, task.fd, task.id);
  while (going && !walk.open.empty()) {
    if (walk.open.back().next == walk.open.back().nodes->size()) {
      walk.open.pop_back();
      chain_pop(walk.chain);
    } else {
      going = visit_next_entry(walk);
    }
  }
  std::lock_guard lock(shared.mutex);
  if (walk.largest.size > shared.largest.size) {
    shared.largest = walk.largest;
    shared.largest_tied = false;
  } else if (walk.largest.size == shared.largest.size && walk.largest.node != nullptr) {
    shared.largest_tied = true;
  }
}

void run_tasks(SharedScan& shared) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    shared.wake.wait(lock, [&shared] { return !shared.queue.empty() || shared.done; });
    if (shared.queue.empty()) return;
    SubtreeTask task = shared.queue.back();
    shared.queue.pop_back();
    shared.queued.fetch_sub(1, std::memory_order_relaxed);
    ++shared.walking;
    lock.unlock();
    try {
      walk_subtree(shared, task);
    } catch (const std::bad_alloc&) {
      lock.lock();
      shared.out_of_memory = true;
      lock.unlock();
    }
    lock.lock();
    --shared.walking;
    if (shared.queue.empty() && shared.walking == 0) {
      shared.done = true;
      shared.wake.notify_all();
    }
  }
}

void append_name(std::string& path, const std::string& name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

std::string path_of(const FileTree& tree, const DirectoryRecord* directory, const TreeNode* node) {
  if (directory == nullptr) return tree.path;
  std::vector<const TreeNode*> names{node};
  for (; directory->parent != nullptr; directory = directory->parent) {
    names.push_back(directory->node);
  }
  std::string path = tree.path;
  std::reverse(names.begin(), names.end());
  for (const TreeNode* named : names) append_name(path, named->name);
  return path;
}

// The path of the first regular file of `size` in pre-order, the one a
// one-thread scan keeps when walks of several threads saw files that large.
std::string first_file_of_size(const FileTree& tree, std::int64_t size) {
  struct Position {
    const std::vector<TreeNode>* nodes;
    std::size_t next;
    std::size_t path_length;
  };
  std::vector<Position> stack;
  std::string path = tree.path;
  const TreeNode* node = &tree.root;
  for (;;) {
    if (node->type == std::filesystem::file_type::regular && node->meta.size == size) return path;
    if (node->listing != TreeNode::kNoListing) {
      stack.push_back({&tree.listings[node->listing], 0, path.size()});
    }
    while (!stack.empty() && stack.back().next == stack.back().nodes->size()) stack.pop_back();
    if (stack.empty()) return {};
    Position& position = stack.back();
    path.resize(position.path_length);
    node = &(*position.nodes)[position.next++];
    append_name(path, node->name);
  }
}

// Goes through the finished tree in pre-order and reports the events in the
// order a one-thread scan meets them: cycles up to the first error, which
// is thrown.
void report_events(const FileTree& tree, const std::vector<ScanEvent>& events,
                   std::vector<std::string>& cycles) {
  std::unordered_map<const TreeNode*, const ScanEvent*> at;
  for (const ScanEvent& event : events) at.emplace(event.position, &event);
  struct Position {
    const std::vector<TreeNode>* nodes;
    std::size_t next;
  };
  std::vector<Position> stack;
  const TreeNode* node = &tree.root;
  for (;;) {
    if (auto found = at.find(node); found != at.end()) {
      const ScanEvent& event = *found->second;
      std::string path = path_of(tree, event.directory, event.named);
      if (event.error != 0) {
        throw std::filesystem::filesystem_error(
            "scan", path, std::error_code(event.error, std::generic_category()));
      }
      cycles.push_back(std::move(path));
    }
    if (node->listing != TreeNode::kNoListing) stack.push_back({&tree.listings[node->listing], 0});
    while (!stack.empty() && stack.back().next == stack.back().nodes->size()) stack.pop_back();
    if (stack.empty()) return;
    node = &(*stack.back().nodes)[stack.back().next++];
  }
}

}  // namespace

FileTree parse_tree(const std::string& path, std::vector<std::string>& cycles,
                    std::size_t threads) {
  FileTree tree;
  tree.path = path;
  tree.root.name = std::filesystem::path(path).filename().native();
  SharedScan shared{.tree = tree, .helpers = threads > 1 ? threads - 1 : 0};
  Examined root = examine(AT_FDCWD, path.c_str(), DT_UNKNOWN, tree.root, shared.largest, nullptr);
  if (root.error != 0) shared.events.push_back({&tree.root, nullptr, &tree.root, root.error});
  if (root.fd >= 0) {
    shared.queue.push_back({nullptr, &tree.root, root.fd, root.id});
    shared.queued = 1;
  } else {
    shared.done = true;
  }
  std::vector<std::thread> helpers;
  // Room for every thread first: a vector that grew once some had started
  // would leave them joinable when its allocation failed.
  helpers.reserve(shared.helpers);
  if (root.fd >= 0) {
    try {
      for (std::size_t count = 0; count < shared.helpers; ++count) {
        helpers.emplace_back(run_tasks, std::ref(shared));
      }
    } catch (const std::system_error&) {
      // Fewer threads than CPUs: the ones started share the work.
    }
  }
  run_tasks(shared);
  for (std::thread& helper : helpers) helper.join();
  if (shared.out_of_memory) throw std::bad_alloc();
  tree.largest_file = shared.largest.size;
  if (shared.largest_tied) {
    tree.largest_file_path = first_file_of_size(tree, shared.largest.size);
  } else if (shared.largest.node != nullptr) {
    tree.largest_file_path = path_of(tree, shared.largest.directory, shared.largest.node);
  }
  if (!shared.events.empty()) report_events(tree, shared.events, cycles);
  return tree;
}

FileTree parse_tree(const std::string& path) {
  std::vector<std::string> cycles;
  return parse_tree(path, cycles);
}
