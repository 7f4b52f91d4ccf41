#pragma once

#include <cstddef>
#include <cstdint>

// The block decoder's implementations: each classifies 64 bytes of content
// text at once and works out, at every byte, the value of the number that
// would end there. All of them give the same result for the same bytes; the
// widest the CPU has is used, and a test compares each with the portable one.
enum class ByteRunDecoder : std::uint8_t {
  portable,  // plain C++
  avx2,      // AVX2
  avx512,    // AVX-512 BW, VBMI (byte permutes) and VBMI2 (byte compress), as CpuLevel has it
};

// True when this CPU can run `decoder`.
bool decoder_supported(ByteRunDecoder decoder);

// The widest decoder this CPU can run.
ByteRunDecoder widest_decoder();

// What one scan of 64 bytes at `p` finds, one bit per byte, lowest address
// in the lowest bit.
struct BlockScan {
  std::uint64_t commas = 0;
  std::uint64_t digits = 0;
  std::uint64_t spaces = 0;  // ' ', '\n', '\t', '\r'
  // At a digit: the number of up to three digits ending there (the digit,
  // and the one or two before it when they are digits too) is no byte in
  // JSON's grammar: above 255, or with a leading zero. Only digits are set.
  std::uint64_t bad = 0;
  // At a digit: that number's value, modulo 256; 0 at any other byte.
  alignas(64) std::uint8_t values[64];
};

// Each reads p[-2] to p[63]; the two bytes before the block only count where
// the block itself starts with digits.
void scan_block_portable(const char* p, BlockScan& scan);
void scan_block_avx2(const char* p, BlockScan& scan);
void scan_block_avx512(const char* p, BlockScan& scan);

// Write values[i] for every set bit i of `ends`, in order, to `out`; return
// how many. The AVX2 one may write up to seven bytes past the count, the
// AVX-512 one writes 64 bytes whatever the count.
std::size_t pick_values_portable(const BlockScan& scan, std::uint64_t ends, std::uint8_t* out);
std::size_t pick_values_avx2(const BlockScan& scan, std::uint64_t ends, std::uint8_t* out);
std::size_t pick_values_avx512(const BlockScan& scan, std::uint64_t ends, std::uint8_t* out);

// One block's white space and digits, one bit per byte as in BlockScan.
struct SqueezedBlock {
  std::uint64_t spaces = 0;
  std::uint64_t digits = 0;
};

// Each writes the bytes of p[0] to p[63] that are not white space to `to`,
// in order, and may write up to 64 bytes there whatever it keeps.
SqueezedBlock squeeze_block_portable(const char* p, char* to);
SqueezedBlock squeeze_block_avx2(const char* p, char* to);
SqueezedBlock squeeze_block_avx512(const char* p, char* to);

// Whole blocks of plain content text from `at`, windows of indented text
// squeezed first (plain_blocks.h's take_all), with each decoder; all of them
// write only inside `room`.
std::size_t take_blocks_portable(const char*& at, const char* last, std::uint8_t* out,
                                 std::size_t room);
std::size_t take_blocks_avx2(const char*& at, const char* last, std::uint8_t* out,
                             std::size_t room);
std::size_t take_blocks_avx512(const char*& at, const char* last, std::uint8_t* out,
                               std::size_t room);
