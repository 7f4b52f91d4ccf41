/*
 * Spells each digest byte as two lower-case hex digits, high half first: 0x3f at index 2 becomes
 * 3f at positions 4 and 5.
 */
#include "line_format/digest_text.h"

#include <cstddef>

std::array<char, 2 * kDigestBytes> digest_hex(std::span<const std::uint8_t, kDigestBytes> value) {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 2 * kDigestBytes> hex{};
  for (std::size_t at = 0; at < kDigestBytes; ++at) {
    hex[2 * at] = kHex[value[at] >> 4];
    hex[2 * at + 1] = kHex[value[at] & 0xF];
  }
  return hex;
}
