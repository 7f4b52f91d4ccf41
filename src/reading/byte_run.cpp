#include "reading/byte_run.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Which of the 64 bytes at `p` are commas and which are digits, one bit
// each, lowest address in the lowest bit.
struct BlockMasks {
  std::uint64_t commas = 0;
  std::uint64_t digits = 0;
};

BlockMasks block_masks(const char* p) {
  BlockMasks masks;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  for (std::size_t i = 0; i < 4; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i value = _mm_sub_epi8(bytes, zero);
    __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(value, nine), value);
    auto commas = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)));
    auto digits = static_cast<std::uint32_t>(_mm_movemask_epi8(is_digit));
    masks.commas |= std::uint64_t{commas} << (16 * i);
    masks.digits |= std::uint64_t{digits} << (16 * i);
  }
#else
  for (unsigned i = 0; i < 64; ++i) {
    masks.commas |= std::uint64_t{p[i] == ','} << i;
    masks.digits |= std::uint64_t{kDigit[static_cast<unsigned char>(p[i])] < 10} << i;
  }
#endif
  return masks;
}

// The value of one to three digits at `p`, and whether they make a byte in
// JSON's grammar (no leading zero, at most 255). Without a branch on their
// number, which random bytes make unpredictable.
bool digits_value(const char* p, unsigned digits, std::uint8_t& byte) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  // First digit in the lowest byte; one load where bytes are little-endian.
  std::uint32_t x =
      (std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16) ^ 0x303030U;
  unsigned shift = 8 * (3 - std::min(digits, 3U));
  // The digits moved to the end of three bytes, then weighed 100, 10 and 1.
  std::uint32_t aligned = (x & (0xFFFFFFU >> shift)) << shift;
  std::uint32_t value = (aligned & 0xFF) * 100 + ((aligned >> 8) & 0xFF) * 10 + (aligned >> 16);
  unsigned bad_count = digits - 1 > 2 ? 1U : 0U;
  unsigned leading_zero = (digits > 1 ? 1U : 0U) & ((x & 0xFF) == 0 ? 1U : 0U);
  unsigned too_large = value > 255 ? 1U : 0U;
  byte = static_cast<std::uint8_t>(value);
  return (bad_count | leading_zero | too_large) == 0;
}

// The elements of the compact layout (no white space) that end inside the
// 64 bytes from `at`, which is a comma: the commas are found for the whole
// block at once, so that finding where each element ends does not wait for
// the one before it to be read.
std::size_t take_block(const char*& at, std::uint8_t* out, std::size_t room) {
  BlockMasks masks = block_masks(at);
  std::uint64_t other = ~(masks.commas | masks.digits);
  // Nothing past a byte that is neither counts; a ']' there ends the last element.
  std::uint64_t ends = masks.commas;
  if (other != 0) {
    auto stop = static_cast<unsigned>(std::countr_zero(other));
    ends &= (std::uint64_t{1} << stop) - 1;
    if (at[stop] == ']') ends |= std::uint64_t{1} << stop;
  }
  std::uint64_t next = ends & (ends - 1);
  unsigned start = 0;
  std::size_t taken = 0;
  while (next != 0 && taken < room) {
    auto end = static_cast<unsigned>(std::countr_zero(next));
    if (!digits_value(at + start + 1, end - start - 1, out[taken])) break;
    ++taken;
    start = end;
    next &= next - 1;
  }
  at += start;
  return taken;
}

}  // namespace

std::size_t take_byte_run(DocumentStream& in, std::uint8_t* out, std::size_t room) {
  const char* at = in.current;
  const char* const last = in.last;
  std::size_t taken = 0;
  // Blocks are tried while they pay: in the indented layout none does.
  bool blocks = true;
  while (taken < room) {
    // A block, and the four bytes read after its last comma, in this chunk.
    if (blocks && last - at >= 68 && *at == ',') {
      std::size_t got = take_block(at, out + taken, room - taken);
      taken += got;
      if (got != 0) continue;
      blocks = false;
    }
    if (!take_spaced(at, last, out[taken])) break;
    ++taken;
  }
  in.current = const_cast<char*>(at);
  return taken;
}
