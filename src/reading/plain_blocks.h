#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "reading/byte_block.h"

// The loop every decoder runs over whole blocks of plain content text,
// written once so that all of them follow the same grammar; each decoder's
// file instantiates it with its own scan and pick, which the compiler can
// then inline.
namespace plain_blocks {

inline constexpr std::size_t kBlock = 64;

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whole blocks, one after the other from `at` (which follows a number),
// while every byte of each is white space, a comma or a digit of a
// well-formed element. Each block starts where the one before ended, not
// after its last number, so the next block's loads do not wait for this
// one's result and the CPU works on several at once; what runs across a
// block's end is carried in a few bits. Stops at the first block it cannot
// take whole, or with less than a block of room, leaving `at` after the last
// number taken (the byte-by-byte reading goes on from there and judges any
// fault exactly). Returns how many bytes it wrote to `out`.
template <typename Scan, typename Pick>
inline std::size_t take(Scan scan_block, Pick pick_values, const char*& at, const char* last,
                        std::uint8_t* out, std::size_t room) {
  const char* p = at;
  const char* taken_to = at;
  std::size_t taken = 0;
  // Set where white space after a comma, or after a number, runs on into the
  // next block; a number has just ended before `at`.
  std::uint64_t after_comma = 0;
  std::uint64_t after_number = 1;
  std::uint64_t digits_before = 0;  // the block before's digits
  // The byte after the block is looked at too, so it must be in the chunk.
  while (room - taken >= kBlock && last - p >= static_cast<std::ptrdiff_t>(kBlock)) {
    BlockScan scan;
    scan_block(p, scan);
    std::uint64_t digits = scan.digits;
    std::uint64_t spaces = scan.spaces;
    std::uint64_t commas = scan.commas;
    char next = p[kBlock];
    std::uint64_t ends = digits & ~((digits >> 1) | (std::uint64_t{is_digit(next)} << 63));
    // The first byte that is not white space after each comma and number:
    // the carry of the addition runs through a run of spaces and stops at
    // the byte after it, and on into the next block.
    std::uint64_t comma_sum = 0;
    std::uint64_t number_sum = 0;
    bool comma_out = __builtin_add_overflow(spaces, (commas << 1) | after_comma, &comma_sum);
    bool number_out = __builtin_add_overflow(spaces, (ends << 1) | after_number, &number_sum);
    std::uint64_t four_digits = digits & ((digits << 1) | (digits_before >> 63)) &
                                ((digits << 2) | (digits_before >> 62)) &
                                ((digits << 3) | (digits_before >> 61));
    bool plain = (commas | digits | spaces) == ~std::uint64_t{0} &&
                 (comma_sum & ~spaces & ~digits) == 0 && (number_sum & ~spaces & ~commas) == 0 &&
                 four_digits == 0 && (scan.bad & ends) == 0 &&
                 ((ends >> 63) == 0 || next == ',' || next == ']' || is_space(next));
    if (!plain) break;
    taken += pick_values(scan, ends, out + taken);
    if (ends != 0) taken_to = p + kBlock - std::countl_zero(ends);
    after_comma = static_cast<std::uint64_t>(comma_out) | (commas >> 63);
    after_number = static_cast<std::uint64_t>(number_out) | (ends >> 63);
    digits_before = digits;
    p += kBlock;
  }
  at = taken_to;
  return taken;
}

// Indented text is mostly white space (a line feed and the indentation
// before each element), so blocks of it hold few elements each. Windows of
// it are taken with the white space squeezed out first: what is left is
// compact text, which `take` decodes a quarter as many blocks of.
inline constexpr std::size_t kWindowBlocks = 64;

// Fewer bytes than this that are not white space in the first block: the
// text is worth squeezing.
inline constexpr int kSqueezeBelow = 48;

// One window from `at` (which follows a number): its blocks, up to the
// first with two numbers' digits apart only by white space (which squeezing
// would join), squeezed into a stage and taken from there as `take` takes
// them; `at` is left after the last number taken. Returns how many bytes it
// wrote to `out`; 0 where the text is not worth squeezing, there is less
// than a block of room, or the window holds nothing `take` would take.
template <typename Squeeze, typename Scan, typename Pick>
inline std::size_t take_window(Squeeze squeeze_block, Scan scan_block, Pick pick_values,
                               const char*& at, const char* last, std::uint8_t* out,
                               std::size_t room) {
  if (room < kBlock) return 0;
  // Two bytes before the squeezed text, which `take` reads, and a byte after
  // it that no element may be followed by.
  char stage[2 + kWindowBlocks * kBlock + 1];
  std::uint64_t spaces[kWindowBlocks];
  std::size_t starts[kWindowBlocks];  // where each block's bytes begin in the stage
  stage[0] = stage[1] = ',';
  char* const squeezed = stage + 2;
  std::size_t used = 0;
  std::size_t blocks = 0;
  // Set where white space after a number runs on into the next block.
  std::uint64_t after_number = 1;
  const char* p = at;
  // The byte after each block is looked at too, so it must be in the chunk.
  for (; blocks < kWindowBlocks && last - p >= static_cast<std::ptrdiff_t>(kBlock);
       ++blocks, p += kBlock) {
    SqueezedBlock block = squeeze_block(p, squeezed + used);
    auto kept = static_cast<int>(kBlock) - std::popcount(block.spaces);
    if (blocks == 0 && kept >= kSqueezeBelow) return 0;
    std::uint64_t ends =
        block.digits & ~((block.digits >> 1) | (std::uint64_t{is_digit(p[kBlock])} << 63));
    std::uint64_t sum = 0;
    bool out_of_block = __builtin_add_overflow(block.spaces, (ends << 1) | after_number, &sum);
    if ((sum & ~block.spaces & block.digits) != 0) break;
    spaces[blocks] = block.spaces;
    starts[blocks] = used;
    used += static_cast<std::size_t>(kept);
    after_number = static_cast<std::uint64_t>(out_of_block) | (ends >> 63);
  }
  squeezed[used] = 'x';
  const char* staged = squeezed;
  std::size_t taken = take(scan_block, pick_values, staged, squeezed + used, out, room);
  if (taken == 0) return 0;
  // The last digit taken, found again in the text.
  auto last_digit = static_cast<std::size_t>(staged - squeezed) - 1;
  std::size_t block = blocks - 1;
  while (starts[block] > last_digit) --block;
  std::uint64_t kept = ~spaces[block];
  for (std::size_t skip = last_digit - starts[block]; skip > 0; --skip) kept &= kept - 1;
  at += block * kBlock + static_cast<std::size_t>(std::countr_zero(kept)) + 1;
  return taken;
}

// Windows of squeezed text while they take something, then whole blocks as
// they are.
template <typename Squeeze, typename Scan, typename Pick>
inline std::size_t take_all(Squeeze squeeze_block, Scan scan_block, Pick pick_values,
                            const char*& at, const char* last, std::uint8_t* out,
                            std::size_t room) {
  std::size_t taken = 0;
  for (;;) {
    std::size_t got =
        take_window(squeeze_block, scan_block, pick_values, at, last, out + taken, room - taken);
    if (got == 0) break;
    taken += got;
  }
  return taken + take(scan_block, pick_values, at, last, out + taken, room - taken);
}

}  // namespace plain_blocks
