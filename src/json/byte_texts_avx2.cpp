#include <immintrin.h>

#include <array>
#include <cstdint>

#include "json/byte_texts.h"

#define FSJSON_AVX2 __attribute__((target("avx2")))

namespace {

// For four texts ",HTO" side by side in 16 bytes: the byte shuffle that keeps
// each one's comma and last digit, and its hundreds and tens digits only
// where the value has them, packed to the front; and how many chars that
// keeps. Indexed by the four values' "has hundreds" bits, then their "has
// tens" bits above them.
struct CompactPicks {
  std::array<std::array<std::uint8_t, 16>, 256> pick{};
  std::array<std::uint8_t, 256> length{};
};

constexpr CompactPicks kCompactPicks = [] {
  CompactPicks picks{};
  for (std::size_t index = 0; index < 256; ++index) {
    auto& pick = picks.pick[index];
    pick.fill(0x80);  // a shuffle index with the top bit set writes zero
    std::size_t kept = 0;
    for (std::size_t element = 0; element < 4; ++element) {
      auto base = static_cast<std::uint8_t>(4 * element);
      pick[kept++] = base;
      if ((index >> element & 1) != 0) pick[kept++] = base + 1;
      if ((index >> (4 + element) & 1) != 0) pick[kept++] = base + 2;
      pick[kept++] = base + 3;
    }
    picks.length[index] = static_cast<std::uint8_t>(kept);
  }
  return picks;
}();

// Two groups' picks, one in each 128-bit lane.
FSJSON_AVX2 __m256i picks_of(unsigned low, unsigned high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactPicks.pick[low].data()))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactPicks.pick[high].data())), 1);
}

// Stores a group's kept chars, 16 bytes whatever their count, and returns
// where the next group's text starts.
FSJSON_AVX2 char* put_group(char* out, __m128i kept, unsigned index) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), kept);
  return out + kCompactPicks.length[index];
}

}  // namespace

FSJSON_AVX2 char* put_compact_bytes_avx2(char* out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  // Each group of four bytes stores 16 chars from where its text starts, so
  // no store reaches past four chars a byte.
  for (; end - at >= 16; at += 16) {
    // Sixteen values, one in each 16-bit lane; division by 100 and by 10 as
    // multiplications, exact below 256 and 100.
    __m256i value = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    __m256i hundreds = _mm256_mulhi_epu16(value, _mm256_set1_epi16(656));
    __m256i rest = _mm256_sub_epi16(value, _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(100)));
    __m256i tens = _mm256_mulhi_epu16(rest, _mm256_set1_epi16(6554));
    __m256i ones = _mm256_sub_epi16(rest, _mm256_mullo_epi16(tens, _mm256_set1_epi16(10)));
    // ",H" and "TO" of each value, then ",HTO" in 32-bit lanes: values 0-3
    // and 8-11 in one vector, 4-7 and 12-15 in the other.
    __m256i comma_hundreds =
        _mm256_add_epi16(_mm256_slli_epi16(hundreds, 8), _mm256_set1_epi16(0x302C));
    __m256i tens_ones = _mm256_add_epi16(_mm256_or_si256(tens, _mm256_slli_epi16(ones, 8)),
                                         _mm256_set1_epi16(0x3030));
    __m256i first = _mm256_unpacklo_epi16(comma_hundreds, tens_ones);
    __m256i second = _mm256_unpackhi_epi16(comma_hundreds, tens_ones);
    // Bits 0-7 and 16-23: the values with a hundreds digit; 8-15 and 24-31:
    // those with a tens digit.
    auto has = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_packs_epi16(_mm256_cmpgt_epi16(value, _mm256_set1_epi16(99)),
                                                _mm256_cmpgt_epi16(value, _mm256_set1_epi16(9)))));
    unsigned group0 = (has & 0xF) | (has >> 4 & 0xF0);
    unsigned group1 = (has >> 4 & 0xF) | (has >> 8 & 0xF0);
    unsigned group2 = (has >> 16 & 0xF) | (has >> 20 & 0xF0);
    unsigned group3 = (has >> 20 & 0xF) | (has >> 24 & 0xF0);
    __m256i kept_first = _mm256_shuffle_epi8(first, picks_of(group0, group2));
    __m256i kept_second = _mm256_shuffle_epi8(second, picks_of(group1, group3));
    out = put_group(out, _mm256_castsi256_si128(kept_first), group0);
    out = put_group(out, _mm256_castsi256_si128(kept_second), group1);
    out = put_group(out, _mm256_extracti128_si256(kept_first, 1), group2);
    out = put_group(out, _mm256_extracti128_si256(kept_second, 1), group3);
  }
  return put_compact_bytes_portable(out, {at, end});
}
