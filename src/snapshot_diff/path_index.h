#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// Packed lines (snapshot_diff/packed_line.h) kept in blocks of a megabyte,
// numbered in the order they came, each with a status byte before it, and
// found by path through an open-addressing table of their numbers, each
// beside its path's hash, so that a probe reads a line's bytes only where
// the hashes meet. A line costs its packed bytes, eight for where it is, and
// eight or sixteen in the table.

struct PathIndex {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t block_used = 0;
  std::size_t block_size = 0;
  std::vector<std::size_t> block_ends;  // by block: where its last line ends, once it is full
  std::vector<std::uint64_t> places;    // by number: block << 32 | offset of the status byte
  std::vector<std::uint64_t> slots;     // hash << 32 | number + 1 of the line there; 0 for none
};

struct AddedLine {
  std::uint32_t number = 0;  // the new line's, or that of the line of the same path
  bool duplicate = false;    // a line of that path was there: nothing added
};

// The hash a path is found by, which any thread may take ahead.
std::uint64_t path_hash(std::string_view path);

// Adds a packed line, whose path is `path`, with status 0.
AddedLine add_packed_line(PathIndex& index, std::string_view packed, std::string_view path);
// The same, with the path's hash taken ahead.
AddedLine add_packed_line(PathIndex& index, std::string_view packed, std::string_view path,
                          std::uint64_t hash);

std::optional<std::uint32_t> find_packed_path(const PathIndex& index, std::string_view path);

inline std::size_t packed_lines(const PathIndex& index) { return index.places.size(); }

// The status byte of line `number`; its packed bytes follow it.
inline char* packed_status(const PathIndex& index, std::uint32_t number) {
  std::uint64_t place = index.places[number];
  return index.blocks[place >> 32].get() + (place & 0xFFFFFFFFu);
}

inline const char* packed_bytes(const PathIndex& index, std::uint32_t number) {
  return packed_status(index, number) + 1;
}

// The number of packed bytes of line `number`.
std::size_t packed_size(const PathIndex& index, std::uint32_t number);
