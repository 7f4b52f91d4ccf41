#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/text_sink.h"
#include "tree/directory_chain.h"
#include "tree/file_content.h"
#include "tree/tree_node.h"

// Reading ahead of the writer: worker threads read the regular files the
// document will reach next, in document order, while it is written, and
// render the whole document of each small one as text. What is held stays
// within a fixed budget of bytes beyond the file being written.

// Bytes held by files read ahead, beyond the one being written.
inline constexpr std::size_t kReadAheadBudget = std::size_t{64} << 20;

// A directory descriptor that queued reads share; closed by its last user.
struct SharedDirectory {
  int fd;
  std::size_t users;
  std::uint64_t serial;  // unique for the run, so a worker can tell directories apart
};

enum class SlotState : unsigned char { queued, taken, done };

// One regular file to read, in document order.
struct ReadSlot {
  const TreeNode* node = nullptr;
  const char* name = nullptr;
  std::list<SharedDirectory>::iterator directory{};
  bool reachable = true;    // false: its directory could not be opened again
  int reach_error = 0;      // why, when that is not the file's doing
  std::size_t depth = 0;    // in the tree, for the indentation of the rendered node
  std::int32_t inode = 0;   // the node's number and its parent's, as the writer
  std::int32_t parent = 0;  // will give them
  bool render = false;
  bool deferred = false;  // too large to gain from reading ahead: read when written
  std::size_t held = 0;   // bytes counted against the budget
  std::atomic<SlotState> state = SlotState::queued;
  FileContent content;  // its bytes are in `buffer`
  ContentBuffer buffer;
  TextSink text;  // the node's whole document, when `rendered`
  bool rendered = false;
};

// Where the walk ahead is: one level per directory entered.
struct CursorLevel {
  const std::vector<TreeNode>* entries;
  std::size_t next = 0;
  std::size_t depth;             // of the entries
  std::int32_t directory_inode;  // the number of the directory
  bool has_directory = false;
  std::list<SharedDirectory>::iterator directory{};
};

struct ReadAhead {
  const FileTree& tree;
  std::string unit;  // the document's indentation unit
  std::size_t budget;
  std::size_t max_directories;  // directory descriptors queued files may hold
  std::mutex mutex{};
  std::condition_variable work{};
  std::condition_variable ready{};
  std::deque<ReadSlot> slots{};  // the front is the next file the writer needs
  std::size_t next_to_take = 0;  // the first queued slot
  std::size_t idle = 0;          // workers waiting for slots
  bool stopping = false;
  std::list<SharedDirectory> directories{};
  // Text buffers of slots done with, for workers to render into again, so
  // that no buffer is freed by one thread after another allocated it.
  std::vector<TextSink> spare_texts{};
  std::uint64_t directories_made = 0;
  // The writer thread's alone:
  std::size_t held = 0;
  std::vector<CursorLevel> cursor{};
  bool cursor_started = false;
  const TreeNode* pending = nullptr;  // found by the walk ahead, not yet queued
  std::size_t pending_depth = 0;
  std::int32_t pending_inode = 0;
  std::int32_t pending_parent = 0;
  std::int32_t next_inode = 0;  // numbers nodes in the document's order, as the writer does
  DirectoryChain chain{};
  DescriptorDirectory descriptors{};
  ContentBuffer scratch{};  // for the files the writer reads itself
  std::vector<std::thread> threads{};

  ReadAhead(const FileTree& walked, std::string_view indent_unit, std::size_t helpers,
            std::size_t byte_budget);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();
};

// The slot of the next regular file in document order, once it has been
// read: by a worker, or by the calling thread if none has taken it yet.
ReadSlot& claim_slot(ReadAhead& ahead);
// Gives the front slot back once its content is written, and reads further.
void release_slot(ReadAhead& ahead);
