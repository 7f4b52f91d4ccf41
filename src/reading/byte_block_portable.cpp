/*
 * Does the block decoder's work one byte at a time in plain C++. The scan gives each digit the
 * value of the number ending there, and the picker later collects only those at the positions the
 * caller marks as ends.
 */
#include <bit>

#include "reading/byte_block.h"
#include "reading/plain_blocks.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

unsigned digit(char c) { return static_cast<unsigned>(c - '0'); }

}  // namespace

void scan_block_portable(const char* p, BlockScan& scan) {
  scan = BlockScan{};
  for (int i = 0; i < 64; ++i) {
    char c = p[i];
    std::uint64_t bit = std::uint64_t{1} << i;
    if (c == ',') scan.commas |= bit;
    if (is_space(c)) scan.spaces |= bit;
    if (!is_digit(c)) {
      scan.values[i] = 0;
      continue;
    }
    scan.digits |= bit;
    // At the block's first bytes these look back before p; the byte two back is read only when the
    // one before is a digit.
    bool tens = is_digit(p[i - 1]);
    bool hundreds = tens && is_digit(p[i - 2]);
    unsigned ten = tens ? digit(p[i - 1]) : 0;
    unsigned hundred = hundreds ? digit(p[i - 2]) : 0;
    unsigned rest = 10 * ten + digit(c);
    bool over = hundred > 2 || (hundred == 2 && rest > 55);
    bool leading_zero = (hundreds && hundred == 0) || (tens && !hundreds && ten == 0);
    if (over || leading_zero) scan.bad |= bit;
    // The cast keeps the value modulo 256: 300 is stored as 44, with its bad bit already set
    // above.
    scan.values[i] = static_cast<std::uint8_t>(100 * hundred + rest);
  }
}

SqueezedBlock squeeze_block_portable(const char* p, char* to) {
  SqueezedBlock block;
  for (int i = 0; i < 64; ++i) {
    std::uint64_t bit = std::uint64_t{1} << i;
    if (is_digit(p[i])) block.digits |= bit;
    if (is_space(p[i])) {
      block.spaces |= bit;
    } else {
      *to++ = p[i];
    }
  }
  return block;
}

std::size_t pick_values_portable(const BlockScan& scan, std::uint64_t ends, std::uint8_t* out) {
  std::size_t taken = 0;
  // Each step clears the lowest set bit, so values come out in text order; no bits set gives 0.
  for (; ends != 0; ends &= ends - 1) {
    out[taken++] = scan.values[std::countr_zero(ends)];
  }
  return taken;
}

std::size_t take_blocks_portable(const char*& at, const char* last, std::uint8_t* out,
                                 std::size_t room) {
  return plain_blocks::take_all(squeeze_block_portable, scan_block_portable, pick_values_portable,
                                at, last, out, room);
}
