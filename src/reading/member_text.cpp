/*
 * Reads simple members straight from the buffer, where last is the final readable byte and not one
 * past it. A null, false or empty result refuses nothing: it leaves the text to the JSON reader,
 * which takes it or words the error. A value is taken only if a byte follows it in the buffer, so
 * a token cut by the end of a chunk is never mistaken for a whole one.
 */
#include "reading/member_text.h"

#include "reading/document_reader.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The most digits a number may have here: any such number fits 64 bits and
// every member's range check; longer ones are left to the reader.
constexpr int kMaxDigits = 18;

// A string's text after its opening quote, up to the closing one.
const char* read_plain_string(const char* p, const char* last, std::string_view& text) {
  const char* start = p;
  while (p <= last && *p != '"') {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // count as control bytes.
    if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return nullptr;
    ++p;
  }
  // A string of 65536 bytes passes; a longer one goes to the reader, whose handler refuses it. The
  // pointer returned may be one past last, which the callers test.
  if (p > last || static_cast<std::size_t>(p - start) > kMaxString) return nullptr;
  text = std::string_view(start, static_cast<std::size_t>(p - start));
  return p + 1;
}

// Digits that run up to last give null, as 12 at the end of a chunk may go on as 1234 in the next.
const char* read_number(const char* p, const char* last, std::uint64_t& value) {
  if (p > last || !is_digit(*p)) return nullptr;
  const char* start = p;
  std::uint64_t n = 0;
  while (p <= last && is_digit(*p) && p - start < kMaxDigits)
    n = n * 10 + static_cast<unsigned>(*p++ - '0');
  // A leading zero, more digits, a fraction or an exponent, or the end of the text.
  if (p > last || is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E') return nullptr;
  // JSON allows 0 but not 007.
  if (*start == '0' && p - start > 1) return nullptr;
  value = n;
  return p;
}

}  // namespace

// Takes at most three digits, then looks at what follows: "255," gives 255, "256," fails on its
// value, and "1000," fails because a digit comes after the third.
const char* read_first_byte(const char* p, const char* last, std::uint8_t& byte) {
  const char* start = p;
  unsigned value = 0;
  while (p <= last && is_digit(*p) && p - start < 3)
    value = value * 10 + static_cast<unsigned>(*p++ - '0');
  if (p == start || p > last || value > 255 || (*start == '0' && p - start > 1)) return nullptr;
  if (*p != ',' && *p != ']' && !is_json_space(*p)) return nullptr;
  byte = static_cast<std::uint8_t>(value);
  return p;
}

// For , "size": 12, the key is size, the number 12, and end points at the last comma, where the
// next call can start.
std::optional<MemberText> read_member_text(const char* p, const char* last) {
  p = skip_json_space(p, last);
  if (p > last || *p != ',') return std::nullopt;
  p = skip_json_space(p + 1, last);
  if (p > last || *p != '"') return std::nullopt;
  MemberText member;
  p = read_plain_string(p + 1, last, member.key);
  if (p == nullptr) return std::nullopt;
  p = skip_json_space(p, last);
  if (p > last || *p != ':') return std::nullopt;
  if (!read_member_value(skip_json_space(p + 1, last), last, member)) return std::nullopt;
  return member;
}

// On false, member may be half filled, so the caller must drop it.
bool read_member_value(const char* p, const char* last, MemberText& member) {
  if (p > last) return false;
  switch (*p) {
    case '"':
      member.kind = ValueText::string;
      p = read_plain_string(p + 1, last, member.string);
      break;
    case 'n':
      member.kind = ValueText::null;
      p = last - p >= 3 && p[1] == 'u' && p[2] == 'l' && p[3] == 'l' ? p + 4 : nullptr;
      break;
    case '[':
      p = skip_json_space(p + 1, last);
      if (p > last) return false;
      if (*p == ']') {
        member.kind = ValueText::empty_array;
        ++p;
      } else {
        // The end is left at the first element, which has not been checked to be a byte.
        member.kind = ValueText::byte_array;
      }
      break;
    // Negative numbers, true, false and objects come here too, and read_number turns them down at
    // their first character.
    default:
      member.kind = ValueText::number;
      p = read_number(p, last, member.number);
      break;
  }
  if (p == nullptr || p > last) return false;
  member.end = p;
  return true;
}
