#pragma once

#include <string>
#include <string_view>

// The quoted form of a path in a message on standard error. It is the
// document's JSON string form with what a terminal would still act on also
// escaped: DEL and the C1 controls U+0080-U+009F written in UTF-8 become
// \u007f and \u0080-\u009f, and a byte 0x80-0x9f that is not part of a
// well-formed UTF-8 sequence (a C1 control to an eight-bit terminal; 0x9b is
// CSI) becomes \xHH, lower-case, a form JSON lacks; a backslash of the path
// itself is written \\, so \x is never the path's own text. Every other byte
// is written as the document writes it, bytes that are not UTF-8 included.
std::string quote_for_message(std::string_view path);
