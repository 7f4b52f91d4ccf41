#pragma once

#include <string>
#include <string_view>

// Strings as a line writes them (names, and so paths, and the type): JSON
// text that is valid UTF-8 whatever bytes a name holds, so that every data
// tool loads the lines, and from which the exact bytes come back.
//
// A name that is valid UTF-8 is written as it is. Otherwise each byte that
// is not part of a well-formed UTF-8 character (a stray continuation byte,
// a truncated or overlong sequence, a surrogate, a code point above
// U+10FFFF) is written as the private-use character U+F700 + byte, one of
// U+F780-U+F7FF. So that the rule stays reversible, a name's own character
// of that range is written the same way, as the three characters of its
// three bytes. To decode, every character of U+F780-U+F7FF is the byte
// (code point - 0xF700), every other character is its UTF-8 bytes.

// Appends the JSON form of `bytes` without its quotes.
void append_line_string(std::string& out, std::string_view bytes);
