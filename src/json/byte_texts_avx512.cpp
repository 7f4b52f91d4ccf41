#include <immintrin.h>

#include "json/byte_texts.h"

#define FSJSON_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))

namespace {

// Every lane: the zero-masked forms, which leave no lane undefined as the
// plain ones do in this compiler's headers.
constexpr __mmask16 kAll = 0xFFFF;

// The texts ",H T O" of 16 bytes, one in each 32-bit lane in text order, and
// in `keep` the chars of them that are written: the comma and the last digit
// always, the other two where the value has them.
FSJSON_AVX512 __m512i texts_of_16(__m128i bytes, __mmask64& keep) {
  __m512i value = _mm512_maskz_cvtepu8_epi32(kAll, bytes);
  // Division by 100 and by 10 as multiplications, exact below 256 and 100.
  __m512i hundreds = _mm512_srli_epi16(_mm512_mullo_epi16(value, _mm512_set1_epi16(41)), 12);
  __m512i rest = _mm512_sub_epi16(value, _mm512_mullo_epi16(hundreds, _mm512_set1_epi16(100)));
  __m512i tens = _mm512_srli_epi16(_mm512_mullo_epi16(rest, _mm512_set1_epi16(103)), 10);
  __m512i ones = _mm512_sub_epi16(rest, _mm512_mullo_epi16(tens, _mm512_set1_epi16(10)));
  __m512i digits = _mm512_ternarylogic_epi32(_mm512_maskz_slli_epi32(kAll, hundreds, 8),
                                             _mm512_maskz_slli_epi32(kAll, tens, 16),
                                             _mm512_maskz_slli_epi32(kAll, ones, 24), 0xFE);
  __m512i text = _mm512_add_epi32(digits, _mm512_set1_epi32(0x3030302C));  // ",000"
  __mmask16 has_hundreds = _mm512_cmpgt_epu32_mask(value, _mm512_set1_epi32(99));
  __mmask16 has_tens = _mm512_cmpgt_epu32_mask(value, _mm512_set1_epi32(9));
  __m512i always = _mm512_set1_epi32(static_cast<int>(0xFF0000FFU));
  __m512i wanted = _mm512_mask_or_epi32(always, has_hundreds, always, _mm512_set1_epi32(0xFF00));
  wanted = _mm512_mask_or_epi32(wanted, has_tens, wanted, _mm512_set1_epi32(0xFF0000));
  keep = _mm512_movepi8_mask(wanted);
  return text;
}

}  // namespace

FSJSON_AVX512 char* put_compact_bytes_avx512(char* out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  // Each block of 16 bytes stores 64 chars, at most four a byte from where
  // its text starts, so no store reaches past four chars a byte. Two blocks
  // a step keep two compresses in flight.
  for (; end - at >= 32; at += 32) {
    __mmask64 keep_first = 0;
    __mmask64 keep_second = 0;
    __m512i first = texts_of_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), keep_first);
    __m512i second =
        texts_of_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)), keep_second);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep_first, first));
    out += _mm_popcnt_u64(keep_first);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep_second, second));
    out += _mm_popcnt_u64(keep_second);
  }
  if (end - at >= 16) {
    __mmask64 keep = 0;
    __m512i text = texts_of_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), keep);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
    out += _mm_popcnt_u64(keep);
    at += 16;
  }
  return put_compact_bytes_portable(out, {at, end});
}
