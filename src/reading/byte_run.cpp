#include "reading/byte_run.h"

#include <algorithm>
#include <array>
#include <bit>

namespace {

constexpr unsigned kNotDigit = 0xFF;

constexpr std::array<std::uint8_t, 256> digit_values() {
  std::array<std::uint8_t, 256> values{};
  for (unsigned c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9' ? static_cast<std::uint8_t>(c - '0') : kNotDigit;
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kDigit = digit_values();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// One element in any white space: ws* ',' ws* digits, followed by a byte
// that ends the number. Advances `at` past the digits.
bool take_spaced(const char*& at, const char* last, std::uint8_t& byte) {
  const char* p = at;
  while (p < last && is_space(*p)) ++p;
  if (p >= last || *p != ',') return false;
  ++p;
  while (p < last && is_space(*p)) ++p;
  // Three digits and the byte after them must be in this chunk.
  if (last - p < 3) return false;
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  unsigned digits = 0;
  unsigned value = 0;
  while (digits < 3 && kDigit[q[digits]] < 10) value = value * 10 + kDigit[q[digits++]];
  char after = static_cast<char>(q[digits]);
  bool number_ends = after == ',' || after == ']' || is_space(after);
  if (digits == 0 || (digits > 1 && q[0] == '0') || value > 255 || !number_ends) return false;
  byte = static_cast<std::uint8_t>(value);
  at = p + digits;
  return true;
}

// The first byte that is not white space after each set bit of `from`.
std::uint64_t next_significant(std::uint64_t from, std::uint64_t spaces) {
  // The carry of the addition runs through a run of spaces and stops at the
  // byte after it.
  return (spaces + (from << 1)) & ~spaces;
}

void scan_block(ByteRunDecoder decoder, const char* p, BlockScan& scan) {
  switch (decoder) {
    case ByteRunDecoder::portable:
      scan_block_portable(p, scan);
      return;
    case ByteRunDecoder::avx2:
      scan_block_avx2(p, scan);
      return;
    case ByteRunDecoder::avx512:
      scan_block_avx512(p, scan);
      return;
  }
}

constexpr std::size_t kBlock = 64;

// The elements that end inside the 64 bytes from `at` (which follows a
// number, so is no digit), at most `room`: all of them when every one is
// well-formed, else none, leaving them to take_spaced, which stops exactly
// at the first fault. Room for 64 bytes at `out` whatever `room` is.
std::size_t take_block(ByteRunDecoder decoder, const char*& at, std::uint8_t* out,
                       std::size_t room) {
  BlockScan scan;
  scan_block(decoder, at, scan);
  std::uint64_t digits = scan.digits;
  std::uint64_t spaces = scan.spaces;
  std::uint64_t other = ~(scan.commas | digits | spaces);
  // Numbers that end before the block does and before any other byte, which
  // only a ']' may follow.
  std::uint64_t ends = digits & ~((digits >> 1) | (std::uint64_t{1} << 63));
  if (other != 0) {
    auto stop = static_cast<unsigned>(std::countr_zero(other));
    std::uint64_t before_stop = (std::uint64_t{1} << stop) - 1;
    if (at[stop] != ']') before_stop >>= 1;
    ends &= before_stop;
  }
  if (room < kBlock) {
    for (auto count = static_cast<std::size_t>(std::popcount(ends)); count > room; --count) {
      ends &= ~(std::uint64_t{1} << (63 - std::countl_zero(ends)));
    }
  }
  if (ends == 0) return 0;
  auto last = static_cast<unsigned>(63 - std::countl_zero(ends));
  std::uint64_t region = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last) - 1;
  // The region is (ws* ',' ws* digits)+: it begins with a comma, every comma
  // is followed by a number and every number but the last by a comma; each
  // number has at most three digits and makes a byte.
  std::uint64_t first = (spaces + 1) & ~spaces;
  bool well_formed = (first & scan.commas) != 0 &&
                     (next_significant(scan.commas, spaces) & region & ~digits) == 0 &&
                     (next_significant(ends, spaces) & region & ~scan.commas) == 0 &&
                     (digits & (digits << 1) & (digits << 2) & (digits << 3) & region) == 0 &&
                     (scan.bad & ends) == 0;
  if (!well_formed) return 0;
  at += last + 1;
  if (decoder == ByteRunDecoder::avx512) return pick_values_avx512(scan, ends, out);
  return pick_values_portable(scan, ends, out);
}

std::size_t take_blocks_with(ByteRunDecoder decoder, const char*& at, const char* last,
                             std::uint8_t* out, std::size_t room) {
  switch (decoder) {
    case ByteRunDecoder::portable:
      return take_blocks_portable(at, last, out, room);
    case ByteRunDecoder::avx2:
      return take_blocks_avx2(at, last, out, room);
    case ByteRunDecoder::avx512:
      return take_blocks_avx512(at, last, out, room);
  }
  return 0;
}

}  // namespace

std::size_t take_byte_run_in(ByteRunDecoder decoder, const char*& at, const char* first,
                             const char* last, std::uint8_t* out, std::size_t room) {
  std::uint8_t spill[kBlock];
  std::size_t taken = 0;
  // Blocks are tried while they pay: none does where one element takes more
  // than a block (deep indentation near the chunk's end, where no window
  // fits), or at a fault.
  bool blocks = true;
  while (taken < room) {
    // Whole blocks while they are plain, then one from where they stopped,
    // which takes the elements before whatever it is that stopped them; each
    // block, and the two bytes before it, inside this chunk.
    if (blocks && at - first >= 2) {
      taken += take_blocks_with(decoder, at, last, out + taken, room - taken);
      if (taken == room) break;
    }
    if (blocks && at - first >= 2 && last - at >= static_cast<std::ptrdiff_t>(kBlock)) {
      // The AVX-512 decoder writes a whole block whatever it takes.
      bool direct = room - taken >= kBlock;
      std::size_t got = take_block(decoder, at, direct ? out + taken : spill, room - taken);
      if (!direct) std::copy(spill, spill + got, out + taken);
      taken += got;
      if (got != 0) continue;
      blocks = false;
    }
    if (!take_spaced(at, last, out[taken])) break;
    ++taken;
  }
  return taken;
}

std::size_t take_byte_run_with(ByteRunDecoder decoder, DocumentStream& in, std::uint8_t* out,
                               std::size_t room) {
  const char* at = in.current;
  std::size_t taken = take_byte_run_in(decoder, at, in.buffer.get(), in.last, out, room);
  in.current = const_cast<char*>(at);
  return taken;
}

std::size_t take_byte_run(DocumentStream& in, std::uint8_t* out, std::size_t room) {
  return take_byte_run_with(widest_decoder(), in, out, room);
}
