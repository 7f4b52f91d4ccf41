#include <immintrin.h>

#include <array>
#include <cstring>

#include "json/byte_texts.h"

#define FSJSON_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

namespace {

// Every lane: the zero-masked forms, which leave no lane undefined as the
// plain ones do in this compiler's headers.
constexpr __mmask16 kAll = 0xFFFF;

// The texts ",HTO" of 16 bytes, one in each 32-bit lane in text order, and
// the bytes whose values have a hundreds and a tens digit; the comma and the
// last digit are always written, the other two only where the value has them.
struct Texts {
  __m512i text;
  __mmask16 hundreds;
  __mmask16 tens;
};

FSJSON_AVX512 Texts texts_of_16(const std::uint8_t* at) {
  __m512i value =
      _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  // Division by 100 and by 10 as multiplications, exact below 256 and 100.
  __m512i hundreds = _mm512_srli_epi16(_mm512_mullo_epi16(value, _mm512_set1_epi16(41)), 12);
  __m512i rest = _mm512_sub_epi16(value, _mm512_mullo_epi16(hundreds, _mm512_set1_epi16(100)));
  __m512i tens = _mm512_srli_epi16(_mm512_mullo_epi16(rest, _mm512_set1_epi16(103)), 10);
  __m512i ones = _mm512_sub_epi16(rest, _mm512_mullo_epi16(tens, _mm512_set1_epi16(10)));
  __m512i digits = _mm512_ternarylogic_epi32(_mm512_maskz_slli_epi32(kAll, hundreds, 8),
                                             _mm512_maskz_slli_epi32(kAll, tens, 16),
                                             _mm512_maskz_slli_epi32(kAll, ones, 24), 0xFE);
  return {_mm512_add_epi32(digits, _mm512_set1_epi32(0x3030302C)),  // ",000"
          _mm512_cmpgt_epu32_mask(value, _mm512_set1_epi32(99)),
          _mm512_cmpgt_epu32_mask(value, _mm512_set1_epi32(9))};
}

// The chars of a block's texts that are written, one bit per char.
FSJSON_AVX512 __mmask64 compact_keep(const Texts& texts) {
  __m512i always = _mm512_set1_epi32(static_cast<int>(0xFF0000FFU));
  __m512i wanted = _mm512_mask_or_epi32(always, texts.hundreds, always, _mm512_set1_epi32(0xFF00));
  wanted = _mm512_mask_or_epi32(wanted, texts.tens, wanted, _mm512_set1_epi32(0xFF0000));
  return _mm512_movepi8_mask(wanted);
}

FSJSON_AVX512 char* put_compact_block(char* out, const std::uint8_t* at) {
  Texts texts = texts_of_16(at);
  __mmask64 keep = compact_keep(texts);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, texts.text));
  return out + _mm_popcnt_u64(keep);
}

// `bits` in each of the four 16-bit lanes of a 64-bit mask.
constexpr std::uint64_t in_each_lane(std::uint64_t bits) { return bits * 0x0001000100010001ULL; }

}  // namespace

FSJSON_AVX512 char* put_compact_bytes_avx512(char* out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  // Each block of 16 bytes stores 64 chars, at most four a byte from where
  // its text starts, so no store reaches past four chars a byte.
  for (; end - at >= 16; at += 16) out = put_compact_block(out, at);
  return put_compact_bytes_portable(out, {at, end});
}

FSJSON_AVX512 char* put_indented_bytes_avx512(char* out, std::span<const std::uint8_t> bytes,
                                              std::string_view separator) {
  const std::size_t size = separator.size();
  // Four elements a vector, one in each 16-byte lane: the separator, then
  // the three digits of the element's text (past its comma), picked from the
  // block's texts or from the separator by one two-source byte permute.
  std::array<char, 64> padded{};
  std::memcpy(padded.data(), separator.data(), size);
  __m512i from_separator = _mm512_loadu_si512(padded.data());
  std::array<std::array<std::uint8_t, 64>, 4> picks{};
  for (std::size_t group = 0; group < 4; ++group) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      for (std::size_t i = 0; i < 16; ++i) {
        std::size_t digit = 4 * (4 * group + lane) + 1 + i - size;
        picks[group][16 * lane + i] = static_cast<std::uint8_t>(i < size       ? 64 + i
                                                                : i < size + 3 ? digit
                                                                               : 64);
      }
    }
  }
  const std::uint64_t always =
      in_each_lane(((std::uint64_t{1} << size) - 1) | std::uint64_t{1} << (size + 2));
  const std::uint64_t hundreds_at = in_each_lane(std::uint64_t{1} << size);
  const std::uint64_t tens_at = in_each_lane(std::uint64_t{1} << (size + 1));
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  // Each group of four elements stores 64 chars from where its text starts,
  // at most the separator and three chars an element of them its own, so
  // with a separator of four chars or more no store reaches further than
  // kFixedSeparator + 4 beyond that for all the bytes.
  for (; end - at >= 16; at += 16) {
    Texts texts = texts_of_16(at);
    for (std::size_t group = 0; group < 4; ++group) {
      std::uint64_t keep = always | _pdep_u64(texts.hundreds >> (4 * group) & 0xF, hundreds_at) |
                           _pdep_u64(texts.tens >> (4 * group) & 0xF, tens_at);
      __m512i elements = _mm512_permutex2var_epi8(
          texts.text, _mm512_loadu_si512(picks[group].data()), from_separator);
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, elements));
      out += _mm_popcnt_u64(keep);
    }
  }
  return put_indented_bytes_portable(out, {at, end}, separator);
}
