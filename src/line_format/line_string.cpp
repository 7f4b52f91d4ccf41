#include "line_format/line_string.h"

#include <cstddef>

#include "json/quoting.h"

namespace {

bool continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 character that starts `rest`, or 0
// when none does (the ranges of the Unicode standard's table of well-formed
// byte sequences).
std::size_t character_length(std::string_view rest) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  unsigned char lead = at(0);
  std::size_t n = rest.size();
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return n >= 2 && continuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return n >= 3 && continuation(at(1), low, high) && continuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return n >= 4 && continuation(at(1), low, high) && continuation(at(2)) && continuation(at(3))
               ? 4
               : 0;
  }
  return 0;
}

// U+F780-U+F7FF: EF 9E 80 to EF 9F BF.
bool reserved(std::string_view character) {
  return character.size() == 3 && static_cast<unsigned char>(character[0]) == 0xEF &&
         (static_cast<unsigned char>(character[1]) & 0xFE) == 0x9E;
}

// U+F700 + byte in UTF-8.
void append_byte_character(std::string& out, unsigned char byte) {
  out += static_cast<char>(0xEF);
  out += static_cast<char>(0x9C + (byte >> 6));
  out += static_cast<char>(0x80 | (byte & 0x3F));
}

// Escapes the characters JSON requires; every other byte, UTF-8 included,
// is copied.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      std::string quoted = escape_string(text);
      out.append(quoted, 1, quoted.size() - 2);
      return;
    }
  }
  out += text;
}

}  // namespace

void append_line_string(std::string& out, std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return append_escaped(out, bytes);
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    std::size_t length = character_length(rest);
    if (length != 0 && !reserved(rest.substr(0, length))) {
      text.append(rest.substr(0, length));
      at += length;
      continue;
    }
    // A reserved character is written as its three bytes, each as a byte
    // that belongs to no character.
    std::size_t stray = length == 0 ? 1 : length;
    for (std::size_t i = 0; i < stray; ++i) {
      append_byte_character(text, static_cast<unsigned char>(rest[i]));
    }
    at += stray;
  }
  append_escaped(out, text);
}
