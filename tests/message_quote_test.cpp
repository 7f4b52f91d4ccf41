#include "json/message_quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/serialize.h"

namespace {

using namespace std::string_literals;

struct QuoteCase {
  const char* what;
  // A std::string, not a C string, because one case ends in a NUL byte, which its s suffix keeps.
  std::string path;
  std::string quoted;
};

TEST(QuoteForMessage, EscapesWhatATerminalWouldActOn) {
  // A hex escape takes all hex digits after it, so "a\x7f" and "b" stay separate literals.
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "./src/a b.txt", R"("./src/a b.txt")"},
      {"JSON escapes as in the document", "\"\\\b\t\n\f\r\x1b[0m\0"s,
       R"("\"\\\b\t\n\f\r\u001b[0m\u0000")"},
      {"DEL",
       "a\x7f"
       "b",
       R"("a\u007fb")"},
      {"lone CSI byte",
       "./x\x9b"
       "31m",
       R"("./x\x9b31m")"},
      {"lone bytes at both ends of the C1 range", "\x80\x9f", R"("\x80\x9f")"},
      {"lone bytes above the C1 range are copied", "\xa0\xc3\xff", "\"\xa0\xc3\xff\""},
      {"C1 characters in UTF-8", "\xc2\x80\xc2\x9b\xc2\x9f", R"("\u0080\u009b\u009f")"},
      {"first character after the C1 range", "\xc2\xa0", "\"\xc2\xa0\""},
      {"0x80-0x9f inside other characters", "\xc4\x9b \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xc4\x9b \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"truncated sequence", "\xe2\x82", "\"\xe2\\x82\""},
      {"overlong forms", "\xc0\x9b\xe0\x80\x9b", "\"\xc0\\x9b\xe0\\x80\\x9b\""},
      {"surrogate", "\xed\xa0\x80", "\"\xed\xa0\\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\xf4\\x90\\x80\\x80\""},
      {"stray lead byte before a C1 character", "\xc2\xc2\x9b", "\"\xc2\\u009b\""},
      {"the path's own backslash-x", "\\x9b", R"("\\x9b")"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(quote_for_message(test.path), test.quoted) << test.what;
  }
}

// Everything but DEL and the C1 controls is quoted exactly as the document
// writes it: every single byte, and every character in UTF-8.
TEST(QuoteForMessage, OtherwiseAsTheDocumentWritesIt) {
  // Serves both loops: the range is the same for raw bytes and code points.
  auto is_c1_or_del = [](std::uint32_t value) { return value >= 0x7f && value <= 0x9f; };
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    if (is_c1_or_del(byte)) continue;
    std::string path(1, static_cast<char>(byte));
    EXPECT_EQ(quote_for_message(path), escape_string(path)) << "byte " << byte;
  }
  for (std::uint32_t code = 0; code <= 0x10ffff; ++code) {
    // Surrogates have no valid UTF-8 form; the table covers one.
    if (is_c1_or_del(code) || (code >= 0xd800 && code <= 0xdfff)) continue;
    std::string path;
    if (code < 0x80) {
      path += static_cast<char>(code);
    } else if (code < 0x800) {
      path += static_cast<char>(0xc0 | code >> 6);
      path += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      // U+20AC gives 0xe2 0x82 0xac: 0x20ac >> 12 is 2, the middle six bits are 2, the low six
      // 0x2c.
      path += static_cast<char>(0xe0 | code >> 12);
      path += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      path += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      path += static_cast<char>(0xf0 | code >> 18);
      path += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      path += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      path += static_cast<char>(0x80 | (code & 0x3f));
    }
    // ASSERT ends the sweep at the first mismatch, not after up to a million reports.
    ASSERT_EQ(quote_for_message(path), escape_string(path)) << "U+" << std::hex << code;
  }
}

}  // namespace
