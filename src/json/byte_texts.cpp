/*
 * Writes bytes as decimal array elements, picking at run time among renderers that give the same
 * text. The two dispatching functions try AVX-512, then AVX2, then the portable loops, which also
 * finish the bytes that the wide renderers leave short of a 16-byte block. Copies have a fixed
 * size and run past the text, so the caller's buffer needs the slack stated in the header.
 */
#include "json/byte_texts.h"

#include <array>
#include <cstring>

#include "system/cpu_level.h"

bool renderer_supported(ByteTextRenderer renderer) {
  switch (renderer) {
    case ByteTextRenderer::portable:
      return true;
    case ByteTextRenderer::avx2:
      return cpu_supports(CpuLevel::avx2);
    case ByteTextRenderer::avx512:
      return cpu_supports(CpuLevel::avx512);
  }
  return false;
}

char* put_compact_bytes_portable(char* out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    // Four chars hold the longest text, ",255". For 7 the copy leaves two padding chars, which the
    // next element overwrites, as `out` advances by 2.
    std::memcpy(out, kByteTexts.text[byte].data(), 4);
    out += kByteTexts.length[byte];
  }
  return out;
}

// The separator is copied as a fixed 32-byte block when it fits, which the
// compiler turns into a few vector moves.
char* put_indented_bytes_portable(char* out, std::span<const std::uint8_t> bytes,
                                  std::string_view separator) {
  if (separator.size() + 4 <= kFixedSeparator) {
    std::array<char, kFixedSeparator> padded{};
    std::memcpy(padded.data(), separator.data(), separator.size());
    for (std::uint8_t byte : bytes) {
      std::memcpy(out, padded.data(), kFixedSeparator);
      // After the block copy, whose zero padding would wipe the digits. Offset 1 skips the table's
      // comma, so 42 after a separator of 6 chars advances 6 + 3 - 1 = 8.
      std::memcpy(out + separator.size(), kByteTexts.text[byte].data() + 1, 4);
      out += separator.size() + kByteTexts.length[byte] - 1;
    }
    return out;
  }
  for (std::uint8_t byte : bytes) {
    std::memcpy(out, separator.data(), separator.size());
    std::memcpy(out + separator.size(), kByteTexts.text[byte].data() + 1, 4);
    out += separator.size() + kByteTexts.length[byte] - 1;
  }
  return out;
}

char* put_compact_bytes(char* out, std::span<const std::uint8_t> bytes) {
  // Below one block a wide renderer would only hand the bytes back.
  if (bytes.size() >= 16 && renderer_supported(ByteTextRenderer::avx512)) {
    return put_compact_bytes_avx512(out, bytes);
  }
  if (bytes.size() >= 16 && renderer_supported(ByteTextRenderer::avx2)) {
    return put_compact_bytes_avx2(out, bytes);
  }
  return put_compact_bytes_portable(out, bytes);
}

char* put_indented_bytes(char* out, std::span<const std::uint8_t> bytes,
                         std::string_view separator) {
  // At 13 separator chars, three digits just fill a 16-byte lane; longer or very short separators
  // take the portable loop.
  if (bytes.size() >= 16 && separator.size() >= kWideSeparatorMin &&
      separator.size() <= kWideSeparatorMax && renderer_supported(ByteTextRenderer::avx512)) {
    return put_indented_bytes_avx512(out, bytes, separator);
  }
  if (bytes.size() >= 16 && separator.size() >= kWideSeparatorMin &&
      separator.size() <= kWideSeparatorMax && renderer_supported(ByteTextRenderer::avx2)) {
    return put_indented_bytes_avx2(out, bytes, separator);
  }
  return put_indented_bytes_portable(out, bytes, separator);
}
