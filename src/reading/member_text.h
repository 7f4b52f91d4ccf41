#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The simple forms of a node's next member, as fsjson writes them in either
// layout: `, "key": value` with any JSON white space between the tokens, the
// key a plain string and the value one the JSON reader would give the
// handler unchanged. Anything else (escapes, negative or fractional numbers,
// a value the text ends in the middle of) is no member text; the JSON reader
// takes it instead, with its own messages.
enum class ValueText : std::uint8_t {
  number,       // a whole number from 0 to 10^18 - 1, not followed by '.', 'e' or a digit
  string,       // without escapes or control bytes, at most kMaxString bytes
  null,         // `null`
  empty_array,  // `[]`
  byte_array,   // `[` and a first element that is a byte, `first_byte`
};

struct MemberText {
  std::string_view key;
  ValueText kind = ValueText::null;
  std::uint64_t number = 0;
  std::string_view string;
  // The byte after the value, never past `last`; for a byte array, its
  // first element.
  const char* end = nullptr;
};

// Reads one member from `p`, which follows a value, seeing no byte past
// `last`.
std::optional<MemberText> read_member_text(const char* p, const char* last);

// Reads the value of a member whose key, colon and white space are known to
// end at `p`: `member.key` is left as it is.
bool read_member_value(const char* p, const char* last, MemberText& member);

// The first element of a byte array at `p`: a byte in JSON's grammar (one to
// three digits, no leading zero, at most 255) followed by ',', ']' or white
// space. Returns the byte after its digits, or null.
const char* read_first_byte(const char* p, const char* last, std::uint8_t& byte);

inline bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline const char* skip_json_space(const char* p, const char* last) {
  while (p <= last && is_json_space(*p)) ++p;
  return p;
}
