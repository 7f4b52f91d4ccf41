#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "json/byte_texts.h"

#define FSJSON_AVX2 __attribute__((target("avx2")))
// Helpers inlined into the loops, which a call would split at every block.
#define FSJSON_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

// For four texts ",HTO" side by side in 16 bytes: the byte shuffle that keeps
// each one's comma and last digit, and its hundreds and tens digits only
// where the value has them, packed to the front; and how many chars that
// keeps. Indexed by two bits a value, from the first value up: "has tens",
// then "has hundreds".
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
      if ((index >> (2 * element + 1) & 1) != 0) pick[kept++] = base + 1;
      if ((index >> (2 * element) & 1) != 0) pick[kept++] = base + 2;
      pick[kept++] = base + 3;
    }
    picks.length[index] = static_cast<std::uint8_t>(kept);
  }
  return picks;
}();

// Each group's digit counts, by the same index as kCompactPicks.
constexpr auto kDigitCounts = [] {
  std::array<std::array<std::uint8_t, 4>, 256> counts{};
  for (std::size_t index = 0; index < 256; ++index) {
    for (std::size_t element = 0; element < 4; ++element) {
      counts[index][element] = static_cast<std::uint8_t>(1 + (index >> (2 * element) & 1) +
                                                         (index >> (2 * element + 1) & 1));
    }
  }
  return counts;
}();

// The texts ",HTO" of 16 bytes in 32-bit lanes, as four groups of four in
// text order: the low and high lanes of `first` hold groups 0 and 2, those
// of `second` groups 1 and 3; and each group's index into kCompactPicks.
struct Texts {
  __m256i first;
  __m256i second;
  std::array<unsigned, 4> index;
};

// The multipliers texts_of_16 takes, as real multiplications: GCC would
// turn a multiplication by a constant into three to five shifts and adds,
// and the loops are bound by how many instructions they issue.
struct Multipliers {
  __m256i by_656;
  __m256i by_10;
};

FSJSON_AVX2_INLINE Multipliers multipliers() {
  Multipliers made{_mm256_set1_epi16(656), _mm256_set1_epi16(10)};
  __asm__("" : "+x"(made.by_656), "+x"(made.by_10));
  return made;
}

FSJSON_AVX2_INLINE Texts texts_of_16(const std::uint8_t* at, const Multipliers& by) {
  // Sixteen values, one in each 16-bit lane. Times 656, the hundreds digit
  // is above the low 16 bits and the rest, as a fraction of 100 that errs
  // upwards by less than a quarter of one hundredth, below them; each
  // multiplication of that fraction by 10 moves the next digit up. Exact
  // for every byte.
  __m256i value = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  __m256i fraction = _mm256_mullo_epi16(value, by.by_656);
  __m256i hundreds = _mm256_mulhi_epu16(value, by.by_656);
  __m256i tens = _mm256_mulhi_epu16(fraction, by.by_10);
  __m256i ones = _mm256_mulhi_epu16(_mm256_mullo_epi16(fraction, by.by_10), by.by_10);
  // ",H" and "TO" of each value, interleaved into ",HTO".
  __m256i comma_hundreds =
      _mm256_add_epi16(_mm256_slli_epi16(hundreds, 8), _mm256_set1_epi16(0x302C));
  __m256i tens_ones = _mm256_add_epi16(_mm256_or_si256(tens, _mm256_slli_epi16(ones, 8)),
                                       _mm256_set1_epi16(0x3030));
  // Two bits a value, in order: the top bits of a lane whose low byte is
  // set for a value with a tens digit and whose high byte is set for one
  // with a hundreds digit (which has tens too).
  auto has = static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_srli_epi16(_mm256_cmpgt_epi16(value, _mm256_set1_epi16(9)), 8),
                      _mm256_cmpgt_epi16(value, _mm256_set1_epi16(99)))));
  return {_mm256_unpacklo_epi16(comma_hundreds, tens_ones),
          _mm256_unpackhi_epi16(comma_hundreds, tens_ones),
          {has & 0xFF, has >> 8 & 0xFF, has >> 16 & 0xFF, has >> 24}};
}

// For each place in a group and count of digits: the shuffle that puts the
// element's digits after the separator and leaves the separator's places zero.
using ElementPicks = std::array<std::array<std::uint8_t, 16>, 12>;

// A group's four elements, each its separator and digits; returns where the
// next group's text starts.
FSJSON_AVX2_INLINE char* put_elements(char* to, const ElementPicks& picks, __m128i from_separator,
                                      std::size_t size, __m128i group, unsigned index) {
  for (std::size_t place = 0; place < 4; ++place) {
    std::size_t digits = kDigitCounts[index][place];
    __m128i pick =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(picks[3 * place + digits - 1].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_or_si128(_mm_shuffle_epi8(group, pick), from_separator));
    to += size + digits;
  }
  return to;
}

// Two groups' picks, one in each 128-bit lane.
FSJSON_AVX2_INLINE __m256i picks_of(unsigned low, unsigned high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactPicks.pick[low].data()))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactPicks.pick[high].data())), 1);
}

// Stores a group's kept chars, 16 bytes whatever their count, and returns
// where the next group's text starts.
FSJSON_AVX2_INLINE char* put_group(char* out, __m128i kept, unsigned index) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), kept);
  return out + kCompactPicks.length[index];
}

}  // namespace

FSJSON_AVX2 char* put_compact_bytes_avx2(char* out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  const Multipliers by = multipliers();
  // Each group of four bytes stores 16 chars from where its text starts, so
  // no store reaches past four chars a byte.
  for (; end - at >= 16; at += 16) {
    Texts texts = texts_of_16(at, by);
    const auto& index = texts.index;
    __m256i kept_first = _mm256_shuffle_epi8(texts.first, picks_of(index[0], index[2]));
    __m256i kept_second = _mm256_shuffle_epi8(texts.second, picks_of(index[1], index[3]));
    out = put_group(out, _mm256_castsi256_si128(kept_first), index[0]);
    out = put_group(out, _mm256_castsi256_si128(kept_second), index[1]);
    out = put_group(out, _mm256_extracti128_si256(kept_first, 1), index[2]);
    out = put_group(out, _mm256_extracti128_si256(kept_second, 1), index[3]);
  }
  return put_compact_bytes_portable(out, {at, end});
}

FSJSON_AVX2 char* put_indented_bytes_avx2(char* out, std::span<const std::uint8_t> bytes,
                                          std::string_view separator) {
  const std::size_t size = separator.size();
  // An element is the separator, then its digits picked from its group's
  // texts.
  std::array<char, 16> padded{};
  std::memcpy(padded.data(), separator.data(), size);
  const __m128i from_separator = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded.data()));
  ElementPicks picks{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t digits = 1; digits <= 3; ++digits) {
      auto& pick = picks[3 * place + digits - 1];
      pick.fill(0x80);
      for (std::size_t digit = 0; digit < digits; ++digit) {
        pick[size + digit] = static_cast<std::uint8_t>(4 * place + 4 - digits + digit);
      }
    }
  }
  const Multipliers by = multipliers();
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  // Each element stores 16 chars from where its text starts, which with a
  // separator of four chars or more reaches no further than kFixedSeparator
  // + 4 beyond the separator and three chars an element.
  for (; end - at >= 16; at += 16) {
    Texts texts = texts_of_16(at, by);
    out = put_elements(out, picks, from_separator, size, _mm256_castsi256_si128(texts.first),
                       texts.index[0]);
    out = put_elements(out, picks, from_separator, size, _mm256_castsi256_si128(texts.second),
                       texts.index[1]);
    out = put_elements(out, picks, from_separator, size, _mm256_extracti128_si256(texts.first, 1),
                       texts.index[2]);
    out = put_elements(out, picks, from_separator, size, _mm256_extracti128_si256(texts.second, 1),
                       texts.index[3]);
  }
  return put_indented_bytes_portable(out, {at, end}, separator);
}
