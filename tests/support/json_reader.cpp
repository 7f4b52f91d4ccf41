/*
 * Parses by recursive descent over one cursor. read_value skips space, takes an opening bracket
 * and hands over to read_object or read_array, which call it again for their members; anything
 * else goes to read_scalar. A failure is an empty optional that each caller passes straight up,
 * with the cursor left where it stopped, as no other reading is tried. read_json then accepts the
 * value only if nothing but whitespace follows.
 */
#include "support/json_reader.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

struct Reader {
  std::string_view text;
  std::size_t at = 0;
  int depth = 0;
};

bool at_end(const Reader& r) { return r.at >= r.text.size(); }
// The end of the text and a real NUL byte look alike here, which is why take also asks at_end.
char peek(const Reader& r) { return at_end(r) ? '\0' : r.text[r.at]; }

void skip_space(Reader& r) {
  while (!at_end(r) && (peek(r) == ' ' || peek(r) == '\t' || peek(r) == '\n' || peek(r) == '\r')) {
    ++r.at;
  }
}

bool take(Reader& r, char c) {
  if (peek(r) != c || at_end(r)) return false;
  ++r.at;
  return true;
}

// Near the end substr comes back shorter and does not match. What follows the word is not looked
// at: in nullx the x is left for the caller, which refuses it.
bool take_word(Reader& r, std::string_view word) {
  if (r.text.substr(r.at, word.size()) != word) return false;
  r.at += word.size();
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<unsigned> read_hex4(Reader& r) {
  // Checked once for all four digits, so the loop can index without asking again.
  if (r.at + 4 > r.text.size()) return std::nullopt;
  unsigned code = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(r.text[r.at++]);
    if (digit < 0) return std::nullopt;
    code = code * 16 + static_cast<unsigned>(digit);
  }
  return code;
}

// The lead byte holds the top bits and each later byte six more: 0xE9 gives 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9. read_string lets no surrogate through to here.
void put_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<std::string> read_string(Reader& r) {
  if (!take(r, '"')) return std::nullopt;
  std::string out;
  for (;;) {
    if (at_end(r)) return std::nullopt;
    // Unsigned, because with a signed char bytes from 0x80 up would be negative and fail the
    // control byte test below.
    auto byte = static_cast<unsigned char>(r.text[r.at++]);
    if (byte == '"') return out;
    if (byte < 0x20) return std::nullopt;
    if (byte != '\\') {
      out += static_cast<char>(byte);
      continue;
    }
    if (at_end(r)) return std::nullopt;
    char escape = r.text[r.at++];
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto code = read_hex4(r);
        if (!code) return std::nullopt;
        // A high surrogate counts only with a low one escaped right after it; either alone is
        // refused. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (*code >= 0xD800 && *code < 0xDC00) {
          if (!take_word(r, "\\u")) return std::nullopt;
          auto low = read_hex4(r);
          if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
          *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        } else if (*code >= 0xDC00 && *code < 0xE000) {
          return std::nullopt;
        }
        put_utf8(out, *code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

std::optional<JsonValue> read_number(Reader& r) {
  std::size_t start = r.at;
  take(r, '-');
  // No digit is taken after a leading zero, so 01 reads as 0 and the 1 left over makes the caller
  // fail.
  if (take(r, '0')) {
    // a leading zero stands alone
  } else if (is_digit(peek(r))) {
    while (is_digit(peek(r))) ++r.at;
  } else {
    return std::nullopt;
  }
  bool integer = true;
  if (take(r, '.')) {
    integer = false;
    if (!is_digit(peek(r))) return std::nullopt;
    while (is_digit(peek(r))) ++r.at;
  }
  if (peek(r) == 'e' || peek(r) == 'E') {
    integer = false;
    ++r.at;
    if (!take(r, '+')) take(r, '-');
    if (!is_digit(peek(r))) return std::nullopt;
    while (is_digit(peek(r))) ++r.at;
  }
  const char* first = r.text.data() + start;
  const char* last = r.text.data() + r.at;
  // An integer outside the 64-bit range does not end here but is read again as a double:
  // 9223372036854775807 stays an integer, 9223372036854775808 does not.
  if (integer) {
    std::int64_t value = 0;
    auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc() && result.ptr == last) return JsonValue(value);
  }
  double value = 0;
  auto result = std::from_chars(first, last, value);
  // A number beyond the range of a double, such as 1e999, is refused too.
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  JsonValue number;
  number.value = value;
  return number;
}

std::optional<JsonValue> read_value(Reader& r);

std::optional<JsonValue> read_array(Reader& r) {
  JsonArray array;
  skip_space(r);
  // The empty array is settled before the loop, so that inside it a value must follow each comma:
  // in [1,] read_value meets the bracket and fails.
  if (take(r, ']')) return std::optional<JsonValue>(std::in_place, std::move(array));
  for (;;) {
    auto element = read_value(r);
    if (!element) return std::nullopt;
    array.push_back(std::move(*element));
    skip_space(r);
    if (take(r, ']')) return std::optional<JsonValue>(std::in_place, std::move(array));
    if (!take(r, ',')) return std::nullopt;
  }
}

std::optional<JsonValue> read_object(Reader& r) {
  JsonObject object;
  skip_space(r);
  if (take(r, '}')) return std::optional<JsonValue>(std::in_place, std::move(object));
  for (;;) {
    skip_space(r);
    auto key = read_string(r);
    if (!key) return std::nullopt;
    skip_space(r);
    if (!take(r, ':')) return std::nullopt;
    // This has to come before the lookup below, which would hand back the earlier member to be
    // overwritten.
    if (object.contains(*key)) return std::nullopt;
    // The reference stays good across read_value, which fills objects of its own and never touches
    // this one.
    JsonValue& slot = object[std::move(*key)];
    auto member = read_value(r);
    if (!member) return std::nullopt;
    slot = std::move(*member);
    skip_space(r);
    if (take(r, '}')) return std::optional<JsonValue>(std::in_place, std::move(object));
    if (!take(r, ',')) return std::nullopt;
  }
}

JsonValue flag(bool value) {
  JsonValue held;
  held.value = value;
  return held;
}

std::optional<JsonValue> read_scalar(Reader& r) {
  if (peek(r) == '"') {
    auto text = read_string(r);
    if (!text) return std::nullopt;
    return JsonValue(std::move(*text));
  }
  if (take_word(r, "null")) return JsonValue(nullptr);
  if (take_word(r, "true")) return flag(true);
  if (take_word(r, "false")) return flag(false);
  return read_number(r);
}

std::optional<JsonValue> read_value(Reader& r) {
  skip_space(r);
  // Bounds the recursion, so a deeply nested text fails instead of using up the stack. With 512
  // brackets open even a scalar is refused, though the innermost array or object may be empty.
  if (at_end(r) || r.depth >= 512) return std::nullopt;
  if (!take(r, '{') && !take(r, '[')) return read_scalar(r);
  ++r.depth;
  bool object = r.text[r.at - 1] == '{';
  std::optional<JsonValue> value = object ? read_object(r) : read_array(r);
  // Reached on failure as well, so the depth always matches the brackets open in the callers.
  --r.depth;
  return value;
}

}  // namespace

std::optional<JsonValue> read_json(std::string_view text) {
  Reader reader{text};
  auto value = read_value(reader);
  skip_space(reader);
  if (!value || !at_end(reader)) return std::nullopt;
  return value;
}
