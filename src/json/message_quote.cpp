#include "json/message_quote.h"

#include <cstddef>

#include "json/quoting.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

unsigned char byte_at(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// if there is none there: no overlong forms, no surrogates, nothing above
// U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text) {
  unsigned char lead = byte_at(text, 0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte_at(text, 1) < low || byte_at(text, 1) > high) return 0;
  for (std::size_t at = 2; at < length; ++at) {
    if ((byte_at(text, at) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Appends `text` as the document would write it inside its quotes.
void append_json(std::string& out, std::string_view text) {
  if (text.empty()) return;
  std::string quoted = escape_string(text);
  out.append(quoted, 1, quoted.size() - 2);
}

// `prefix` and the two lower-case hex digits of `value`: \u00XX or \xXX.
std::string hex_escape(std::string_view prefix, unsigned char value) {
  std::string escape(prefix);
  escape += kHex[value >> 4];
  escape += kHex[value & 0xF];
  return escape;
}

}  // namespace

std::string quote_for_message(std::string_view path) {
  std::string out = "\"";
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t at = 0;
  while (at < path.size()) {
    unsigned char byte = byte_at(path, at);
    std::size_t length = 1;
    std::string escape;
    if (byte == 0x7f) {
      escape = hex_escape("\\u00", byte);
    } else if (byte >= 0x80) {
      length = utf8_sequence_length(path.substr(at));
      if (length == 0) {
        length = 1;
        if (byte <= 0x9f) escape = hex_escape("\\x", byte);
      } else if (byte == 0xc2 && byte_at(path, at + 1) <= 0x9f) {
        escape = hex_escape("\\u00", byte_at(path, at + 1));
      }
    }
    if (!escape.empty()) {
      append_json(out, path.substr(run, at - run));
      out += escape;
      run = at + length;
    }
    at += length;
  }
  append_json(out, path.substr(run));
  out += '"';
  return out;
}
