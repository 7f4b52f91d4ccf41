#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

#include "reading/byte_block.h"
#include "reading/plain_blocks.h"

namespace {

struct Digits {
  __m256i value;  // the byte's digit value where it is a digit
  __m256i is;     // 0xFF where it is a digit
};

__attribute__((target("avx2"))) Digits digits_at(const char* p) {
  __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i value = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
  __m256i is = _mm256_cmpeq_epi8(_mm256_min_epu8(value, _mm256_set1_epi8(9)), value);
  return {_mm256_and_si256(value, is), is};
}

__attribute__((target("avx2"))) std::uint64_t bits(__m256i mask) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(mask));
}

// Where the bytes are JSON white space.
__attribute__((target("avx2"))) __m256i white_space(__m256i bytes) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' ')),
                                         _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))),
                         _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\t')),
                                         _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r'))));
}

// For each set of eight bits, the byte shuffle that packs the bytes of
// eight at those bits to the front and zeroes the rest of 16; adding 8 to
// it does the same for the upper eight of 16.
struct EightPicks {
  std::array<std::array<std::uint8_t, 16>, 256> pick{};
};

constexpr EightPicks kEightPicks = [] {
  EightPicks picks{};
  for (std::size_t set = 0; set < 256; ++set) {
    picks.pick[set].fill(0x80);
    std::size_t kept = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      if ((set >> bit & 1) != 0) picks.pick[set][kept++] = bit;
    }
  }
  return picks;
}();

// Writes the bytes of the 64 at `from` that `keep` has a bit for, in order,
// to `to`, eight at a time from whole 16-byte loads (so that no 64-bit move
// between registers is needed, which valgrind does not take), and returns
// how many. Writes up to seven bytes past them.
__attribute__((target("avx2"), always_inline)) inline std::size_t pack_kept(const void* from,
                                                                            std::uint64_t keep,
                                                                            void* to) {
  auto* out = static_cast<std::uint8_t*>(to);
  std::size_t kept = 0;
  for (std::size_t sixteen = 0; sixteen < 4; ++sixteen) {
    __m128i bytes =
        _mm_loadu_si128(static_cast<const __m128i*>(from) + static_cast<std::ptrdiff_t>(sixteen));
    auto low = static_cast<unsigned>(keep >> (16 * sixteen) & 0xFF);
    auto high = static_cast<unsigned>(keep >> (16 * sixteen + 8) & 0xFF);
    __m128i low_pick =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kEightPicks.pick[low].data()));
    __m128i high_pick = _mm_add_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kEightPicks.pick[high].data())),
        _mm_set1_epi8(8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kept), _mm_shuffle_epi8(bytes, low_pick));
    kept += static_cast<std::size_t>(std::popcount(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kept), _mm_shuffle_epi8(bytes, high_pick));
    kept += static_cast<std::size_t>(std::popcount(high));
  }
  return kept;
}

}  // namespace

__attribute__((target("avx2"))) void scan_block_avx2(const char* p, BlockScan& scan) {
  // Ten and a hundred times each digit, modulo 256, looked up.
  const __m256i times_ten =
      _mm256_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30, 40,
                       50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
  const __m256i times_hundred =
      _mm256_setr_epi8(0, 100, static_cast<char>(200), 44, static_cast<char>(144), -12, 88,
                       static_cast<char>(188), 32, static_cast<char>(132), 0, 0, 0, 0, 0, 0, 0, 100,
                       static_cast<char>(200), 44, static_cast<char>(144), -12, 88,
                       static_cast<char>(188), 32, static_cast<char>(132), 0, 0, 0, 0, 0, 0);
  scan.commas = scan.digits = scan.spaces = scan.bad = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    const char* q = p + 32 * half;
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    Digits here = digits_at(q);
    Digits before = digits_at(q - 1);
    Digits two_before = digits_at(q - 2);
    __m256i tens_are = _mm256_and_si256(here.is, before.is);
    __m256i hundreds_are = _mm256_and_si256(tens_are, two_before.is);
    __m256i ten = _mm256_and_si256(before.value, tens_are);
    __m256i hundred = _mm256_and_si256(two_before.value, hundreds_are);
    __m256i rest = _mm256_add_epi8(_mm256_shuffle_epi8(times_ten, ten), here.value);
    __m256i value = _mm256_add_epi8(_mm256_shuffle_epi8(times_hundred, hundred), rest);
    const __m256i two = _mm256_set1_epi8(2);
    __m256i over = _mm256_or_si256(_mm256_cmpgt_epi8(hundred, two),
                                   _mm256_and_si256(_mm256_cmpeq_epi8(hundred, two),
                                                    _mm256_cmpgt_epi8(rest, _mm256_set1_epi8(55))));
    const __m256i zero = _mm256_setzero_si256();
    __m256i leading_zero = _mm256_or_si256(
        _mm256_and_si256(hundreds_are, _mm256_cmpeq_epi8(two_before.value, zero)),
        _mm256_andnot_si256(hundreds_are,
                            _mm256_and_si256(tens_are, _mm256_cmpeq_epi8(before.value, zero))));
    __m256i bad = _mm256_and_si256(_mm256_or_si256(over, leading_zero), here.is);
    __m256i spaces = white_space(bytes);
    auto shift = static_cast<int>(32 * half);
    scan.commas |= bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(','))) << shift;
    scan.digits |= bits(here.is) << shift;
    scan.spaces |= bits(spaces) << shift;
    scan.bad |= bits(bad) << shift;
    _mm256_store_si256(reinterpret_cast<__m256i*>(scan.values + 32 * half),
                       _mm256_and_si256(value, here.is));
  }
}

__attribute__((target("avx2"))) SqueezedBlock squeeze_block_avx2(const char* p, char* to) {
  SqueezedBlock block;
  for (std::size_t half = 0; half < 2; ++half) {
    const char* q = p + 32 * half;
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i spaces = white_space(bytes);
    auto shift = static_cast<int>(32 * half);
    block.spaces |= bits(spaces) << shift;
    block.digits |= bits(digits_at(q).is) << shift;
  }
  // AVX2 has no byte compress: the bytes kept are packed by byte shuffles.
  pack_kept(p, ~block.spaces, to);
  return block;
}

// Eight bytes at a time, each eight packed by one shuffle and stored whole, so
// up to seven bytes past the count are written.
__attribute__((target("avx2"))) std::size_t pick_values_avx2(const BlockScan& scan,
                                                             std::uint64_t ends,
                                                             std::uint8_t* out) {
  return pack_kept(scan.values, ends, out);
}

__attribute__((target("avx2"), flatten)) std::size_t take_blocks_avx2(const char*& at,
                                                                      const char* last,
                                                                      std::uint8_t* out,
                                                                      std::size_t room) {
  return plain_blocks::take_all(squeeze_block_avx2, scan_block_avx2, pick_values_avx2, at, last,
                                out, room);
}
