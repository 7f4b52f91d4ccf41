/*
 * Decodes a run of comma-led byte elements, such as ",12,255", from the stream's current chunk
 * into raw bytes, one element per turn of the loop. The stream moves only past elements taken
 * whole, so anything irregular is left unread, along with the comma and white space before it.
 */
#include "restore/byte_run.h"

#include <array>

namespace {

constexpr unsigned kNotDigit = 0xFF;

constexpr std::array<std::uint8_t, 256> digit_values() {
  std::array<std::uint8_t, 256> values{};
  for (unsigned c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9' ? static_cast<std::uint8_t>(c - '0') : kNotDigit;
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kDigit = digit_values();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

std::size_t take_byte_run(DocumentStream& in, std::uint8_t* out, std::size_t room) {
  const char* at = in.current;
  const char* const last = in.last;
  std::size_t taken = 0;
  while (taken < room) {
    const char* p = at;
    while (p < last && is_space(*p)) ++p;
    if (p >= last || *p != ',') break;
    ++p;
    while (p < last && is_space(*p)) ++p;
    // Three digits and the byte after them must be in this chunk.
    if (last - p < 3) break;
    const auto* q = reinterpret_cast<const unsigned char*>(p);
    // Without branches on the number of digits, which random bytes make
    // unpredictable.
    unsigned d0 = kDigit[q[0]];
    unsigned d1 = kDigit[q[1]];
    unsigned d2 = kDigit[q[2]];
    unsigned one = d0 < 10 ? 1U : 0U;
    unsigned two = one & (d1 < 10 ? 1U : 0U);
    unsigned three = two & (d2 < 10 ? 1U : 0U);
    unsigned digits = one + two + three;
    // At most one mask is all ones and picks the value: "42," has two digits, so 4 * 10 + 2 = 42
    // is kept; with neither set, d0 alone stays.
    unsigned two_mask = 0U - (digits == 2 ? 1U : 0U);
    unsigned three_mask = 0U - three;
    unsigned value = (d0 & ~(two_mask | three_mask)) | ((d0 * 10 + d1) & two_mask) |
                     ((d0 * 100 + d1 * 10 + d2) & three_mask);
    char after = static_cast<char>(q[digits]);
    bool number_ends = after == ',' || after == ']' || is_space(after);
    bool no_leading_zero = digits == 1 || d0 != 0;
    // 300 is over 255, 07 has a leading zero, and in 1234 the byte after three digits does not end
    // the number: each stops the run with `at` still before the comma.
    if (digits == 0 || !no_leading_zero || value > 255 || !number_ends) break;
    out[taken++] = static_cast<std::uint8_t>(value);
    at = p + digits;
  }
  in.current = const_cast<char*>(at);
  return taken;
}
