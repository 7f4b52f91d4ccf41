/*
 * Decodes comma-separated decimal bytes 64 at a time with AVX-512. The scan computes, at every
 * digit, the value of the number that would end there, along with masks of commas, digits, spaces
 * and bad numbers; the pick then packs together the values at the ends its caller chose. The
 * squeeze drops white space from a block, and the last function hands all three to the shared loop
 * in plain_blocks.
 */
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "reading/byte_block.h"
#include "reading/plain_blocks.h"

#define FSJSON_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

namespace {

struct Digits {
  __m512i value;  // the byte's digit value where it is a digit, else 0
  __mmask64 is;   // where it is a digit
};

FSJSON_AVX512 Digits digits_at(const char* p) {
  __m512i bytes = _mm512_loadu_si512(p);
  __m512i value = _mm512_sub_epi8(bytes, _mm512_set1_epi8('0'));
  // The subtraction wraps for bytes below '0', so one unsigned comparison tests both bounds: ','
  // (44) becomes 252, above 9.
  __mmask64 is = _mm512_cmple_epu8_mask(value, _mm512_set1_epi8(9));
  return {_mm512_maskz_mov_epi8(is, value), is};
}

// `factor` times each digit 0-9, modulo 256, at its index in each 16-byte lane.
constexpr std::array<std::uint8_t, 64> times_table(unsigned factor) {
  std::array<std::uint8_t, 64> table{};
  for (unsigned i = 0; i < 64; ++i) {
    // Repeated per lane because the byte shuffle looks up within 16-byte lanes. 3 * 100 is stored
    // as 44; the scan flags such overflow separately.
    table[i] = i % 16 < 10 ? static_cast<std::uint8_t>(factor * (i % 16)) : 0;
  }
  return table;
}

constexpr std::array<std::uint8_t, 64> kTimesTen = times_table(10);
constexpr std::array<std::uint8_t, 64> kTimesHundred = times_table(100);

// At the index of each white space byte's low six bits, that byte, and
// elsewhere one whose low six bits are not the index: a byte is white space
// where looking it up gives it back. (' ', '\n', '\t', '\r' differ there.)
constexpr std::array<std::uint8_t, 64> white_space_table() {
  std::array<std::uint8_t, 64> table{};
  // Left at 0, this entry would give a zero byte back and count it as white space.
  table[0] = 0xFF;
  for (char c : {' ', '\n', '\t', '\r'}) {
    table[static_cast<std::uint8_t>(c) % 64] = static_cast<std::uint8_t>(c);
  }
  return table;
}

constexpr std::array<std::uint8_t, 64> kWhiteSpace = white_space_table();

FSJSON_AVX512 __mmask64 white_space(__m512i bytes) {
  // The masked form: GCC 12 warns of the plain one's undefined source.
  __m512i looked_up =
      _mm512_maskz_permutexvar_epi8(~__mmask64{0}, bytes, _mm512_loadu_si512(kWhiteSpace.data()));
  return _mm512_cmpeq_epi8_mask(looked_up, bytes);
}

}  // namespace

// Reads from p - 2 to p + 63, so the two bytes before the block must be readable. The aligned
// store needs scan.values on a 64-byte boundary.
FSJSON_AVX512 void scan_block_avx512(const char* p, BlockScan& scan) {
  const __m512i times_ten = _mm512_loadu_si512(kTimesTen.data());
  const __m512i times_hundred = _mm512_loadu_si512(kTimesHundred.data());
  __m512i bytes = _mm512_loadu_si512(p);
  Digits here = digits_at(p);
  Digits before = digits_at(p - 1);
  Digits two_before = digits_at(p - 2);
  __mmask64 tens_are = here.is & before.is;
  __mmask64 hundreds_are = tens_are & two_before.is;
  __m512i ten = _mm512_maskz_mov_epi8(tens_are, before.value);
  __m512i hundred = _mm512_maskz_mov_epi8(hundreds_are, two_before.value);
  __m512i rest = _mm512_add_epi8(_mm512_shuffle_epi8(times_ten, ten), here.value);
  __m512i value = _mm512_add_epi8(_mm512_shuffle_epi8(times_hundred, hundred), rest);
  const __m512i two = _mm512_set1_epi8(2);
  // Judged from the digits, as the sum has already wrapped: 256 gives 0, but has hundred 2 and
  // rest 56.
  __mmask64 over =
      _mm512_cmpgt_epu8_mask(hundred, two) |
      (_mm512_cmpeq_epi8_mask(hundred, two) & _mm512_cmpgt_epu8_mask(rest, _mm512_set1_epi8(55)));
  const __m512i zero = _mm512_setzero_si512();
  // Catches "007" by its hundreds and "07" by its tens; excluding hundreds_are from the second
  // case lets 105 pass.
  __mmask64 leading_zero = (hundreds_are & _mm512_cmpeq_epi8_mask(two_before.value, zero)) |
                           (tens_are & ~hundreds_are & _mm512_cmpeq_epi8_mask(before.value, zero));
  scan.commas = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(','));
  scan.digits = here.is;
  scan.spaces = white_space(bytes);
  // Only three digits are seen, so "1234" looks like 234 here; callers must reject longer runs
  // themselves.
  scan.bad = (over | leading_zero) & here.is;
  _mm512_store_si512(scan.values, _mm512_maskz_mov_epi8(here.is, value));
}

FSJSON_AVX512 std::size_t pick_values_avx512(const BlockScan& scan, std::uint64_t ends,
                                             std::uint8_t* out) {
  __m512i values = _mm512_load_si512(scan.values);
  // Stores all 64 bytes, zeros after the picked ones, so `out` needs a whole block of room.
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(ends, values));
  return static_cast<std::size_t>(__builtin_popcountll(ends));
}

FSJSON_AVX512 SqueezedBlock squeeze_block_avx512(const char* p, char* to) {
  __m512i bytes = _mm512_loadu_si512(p);
  __mmask64 spaces = white_space(bytes);
  __mmask64 digits =
      _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
  _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(~spaces, bytes));
  // Both masks index the block as read, not the squeezed bytes.
  return {spaces, digits};
}

FSJSON_AVX512 __attribute__((flatten)) std::size_t take_blocks_avx512(const char*& at,
                                                                      const char* last,
                                                                      std::uint8_t* out,
                                                                      std::size_t room) {
  return plain_blocks::take_all(squeeze_block_avx512, scan_block_avx512, pick_values_avx512, at,
                                last, out, room);
}
