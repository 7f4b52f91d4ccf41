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

}  // namespace plain_blocks
