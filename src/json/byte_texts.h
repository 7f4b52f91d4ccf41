#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// The text of every byte value preceded by a comma, padded to eight chars, so
// an array element is one fixed-size copy (of ",N" or of "N" from offset 1)
// plus an advance by its length.
struct ByteTexts {
  std::array<std::array<char, 8>, 256> text{};
  std::array<unsigned char, 256> length{};
};

inline constexpr ByteTexts kByteTexts = [] {
  ByteTexts table{};
  for (int byte = 0; byte < 256; ++byte) {
    auto& text = table.text[static_cast<std::size_t>(byte)];
    text[0] = ',';
    int length = 1;
    if (byte >= 100) text[static_cast<std::size_t>(length++)] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) {
      text[static_cast<std::size_t>(length++)] = static_cast<char>('0' + byte / 10 % 10);
    }
    text[static_cast<std::size_t>(length++)] = static_cast<char>('0' + byte % 10);
    table.length[static_cast<std::size_t>(byte)] = static_cast<unsigned char>(length);
  }
  return table;
}();

// The ways to write byte array elements: ",N" per byte in the compact
// layout, the separator (",\n" and the indentation) and N in the indented
// one. Both give the same text; the widest the CPU has is used, and a test
// compares them.
enum class ByteTextRenderer : std::uint8_t {
  portable,  // plain C++, one table copy a byte
  avx2,      // AVX2: 16 bytes' texts worked out at once, packed by byte shuffles
  avx512,    // AVX-512 BW, VBMI, VBMI2 and BMI2: 16 bytes' texts worked out and compressed at once
};

// The portable indented renderer copies the separator as a block of this
// size when it fits; a byte run's text may take this much room beyond it.
inline constexpr std::size_t kFixedSeparator = 32;

// The separators the wide indented renderer takes: one element, its
// separator and three digits, in each 16-byte lane, and never more room
// than the portable one takes.
inline constexpr std::size_t kWideSeparatorMin = 4;
inline constexpr std::size_t kWideSeparatorMax = 13;

// True when this CPU can run `renderer`.
bool renderer_supported(ByteTextRenderer renderer);

// Each writes ",N" for every byte to `out` and returns the end of the text.
// Past that end either may leave other chars, but none beyond four a byte
// from `out`.
char* put_compact_bytes_portable(char* out, std::span<const std::uint8_t> bytes);
char* put_compact_bytes_avx2(char* out, std::span<const std::uint8_t> bytes);
char* put_compact_bytes_avx512(char* out, std::span<const std::uint8_t> bytes);

// With the widest renderer this CPU has.
char* put_compact_bytes(char* out, std::span<const std::uint8_t> bytes);

// Each writes `separator` and N for every byte to `out` and returns the end
// of the text. Past that end either may leave other chars, but none beyond
// the separator and three chars a byte, and kFixedSeparator + 4 more, from
// `out`. The AVX2 and AVX-512 ones take only separators of kWideSeparatorMin to
// kWideSeparatorMax chars.
char* put_indented_bytes_portable(char* out, std::span<const std::uint8_t> bytes,
                                  std::string_view separator);
char* put_indented_bytes_avx2(char* out, std::span<const std::uint8_t> bytes,
                              std::string_view separator);
char* put_indented_bytes_avx512(char* out, std::span<const std::uint8_t> bytes,
                                std::string_view separator);

// With the widest renderer this CPU has for `separator`.
char* put_indented_bytes(char* out, std::span<const std::uint8_t> bytes,
                         std::string_view separator);
