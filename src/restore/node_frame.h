#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "restore/dir_entries.h"
#include "restore/node_member.h"
#include "system/unique_fd.h"

// Where the reader is inside one node.
enum class NodeSlot : std::uint8_t {
  key,       // before a member name, or before the end of the node
  value,     // after a member name, before its value
  children,  // inside "children"
  content,   // inside "content"
};

// One node being read: one per level from the root down to where the reader
// is. A node's name and type come after its children and content, so what
// it makes on disk gets a placeholder name first and is renamed, and gets its
// mode and times, when the node ends.
struct NodeFrame {
  std::uint16_t seen = 0;         // member_bit of every member read
  Member member = Member::atime;  // the member whose value comes next
  NodeSlot slot = NodeSlot::key;

  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  bool content_null = false;
  bool typed = false;  // "type" has been read
  std::string name;
  std::string type;

  // What its members make the node: a directory once a child begins, a file
  // once its content does.
  std::optional<EntryKind> kind;
  // The entry made for the node so far, if any: a directory its children go
  // in, or the file its content goes to, under `entry_name` in its parent. A
  // file whose content fits in one buffer is only made when its name is known.
  std::optional<EntryKind> entry;
  std::string entry_name;
  UniqueFd fd;  // closed while the node is far above the deepest one; reopened through ".."
  dev_t device = 0;
  ino_t entry_inode = 0;
  // The placeholder numbers below this are used or taken by a child's name;
  // the search for a free one only moves forward.
  unsigned next_placeholder = 0;
  // Names of the children that have ended, to refuse a second one.
  std::unordered_set<std::string> child_names;
};
