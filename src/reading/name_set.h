#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The names of a directory's children read so far, to refuse a second one:
// the names one after another in one string, and a table of their hashes
// with linear probing, so that a child costs no allocation of its own.
struct NameSet {
  struct Entry {
    std::uint64_t hash = 0;
    std::size_t offset = 0;  // in `text`
    std::size_t length = 0;
  };
  std::string text;
  std::vector<Entry> entries;
  // The high half of a name's hash and its index in `entries` plus one in
  // the low half; 0 for none. A probe past another name seldom reads more.
  std::vector<std::uint64_t> slots;
};

// Adds `name`; false, with nothing added, when it is there already.
bool insert_name(NameSet& set, std::string_view name);
bool contains_name(const NameSet& set, std::string_view name);
// Empties the set, keeping its room.
void clear_names(NameSet& set);
