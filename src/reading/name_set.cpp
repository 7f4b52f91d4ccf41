/*
 * Keeps a set of names in an open-addressing hash table whose slots refer to entries, which in
 * turn refer to stretches of one shared text. The table's size is a power of two, so a mask picks
 * the slot, and at least half the slots stay empty, which ends every probe.
 */
#include "reading/name_set.h"

#include <algorithm>
#include <functional>

namespace {

constexpr std::uint64_t kIndexBits = 0xffffffffU;

std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

// One is added to the index so that no used slot is 0: index 0 with hash 0x1234567800000009 gives
// 0x1234567800000001.
std::uint64_t slot_of(std::uint64_t hash, std::size_t index) {
  return (hash & ~kIndexBits) | (index + 1);
}

// The slot of `name` (of hash `hash`): the one holding it, or the empty one
// where it would go.
std::size_t find_slot(const NameSet& set, std::string_view name, std::uint64_t hash) {
  // Needs a table with slots: insert_name grows it first and contains_name tests for none.
  std::size_t mask = set.slots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    std::uint64_t slot = set.slots[at];
    if (slot == 0) return at;
    if ((slot & ~kIndexBits) != (hash & ~kIndexBits)) continue;
    const NameSet::Entry& entry = set.entries[(slot & kIndexBits) - 1];
    // Different names can share the high half of a hash, so only the text decides.
    if (std::string_view(set.text).substr(entry.offset, entry.length) == name) return at;
  }
}

// At most half the slots in use, so that probes stay short.
void grow(NameSet& set) {
  // Starts at 16 slots; the ninth name makes 18 > 16 and doubles them to 32.
  std::vector<std::uint64_t> slots(std::max<std::size_t>(16, set.slots.size() * 2), 0);
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < set.entries.size(); ++i) {
    // The slots lack the low half of the hash, so the place comes from the entry.
    std::size_t at = set.entries[i].hash & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot_of(set.entries[i].hash, i);
  }
  set.slots = std::move(slots);
}

}  // namespace

bool insert_name(NameSet& set, std::string_view name) {
  if (2 * (set.entries.size() + 1) > set.slots.size()) grow(set);
  std::uint64_t hash = hash_of(name);
  std::size_t at = find_slot(set, name, hash);
  if (set.slots[at] != 0) return false;
  // Uses the entry count and text length from before the name is added, so it must precede the two
  // appends.
  set.slots[at] = slot_of(hash, set.entries.size());
  set.entries.push_back({hash, set.text.size(), name.size()});
  set.text.append(name);
  return true;
}

bool contains_name(const NameSet& set, std::string_view name) {
  return !set.slots.empty() && set.slots[find_slot(set, name, hash_of(name))] != 0;
}

void clear_names(NameSet& set) {
  // Without entries the slots are all 0 already, which saves filling a large table.
  if (set.entries.empty()) return;
  set.text.clear();
  set.entries.clear();
  std::fill(set.slots.begin(), set.slots.end(), 0);
}
