/*
 * Turns announced containers, keys and values into JSON text appended to a TextSink. Two pieces of
 * state decide the layout: a stack with one flag per open container, and a flag saying that a key
 * was just written. Values and keys pass through begin_item, which reads and updates both. Opening
 * and closing calls have to balance, and a key needs its value next. Byte arrays are rendered in
 * runs straight into room reserved in the sink.
 */
#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/byte_texts.h"

namespace {

// For each byte: 0 when it is written as it is, otherwise the letter that
// follows the backslash in its escape ('u' for the \u00XX form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[static_cast<std::size_t>(byte)] = 'u';
  // These have to follow the loop: \b to \r lie below 0x20 and would otherwise keep the 'u' form.
  // Bytes from 0x7f up stay 0 and pass through unchanged, valid UTF-8 or not.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The view points into writer.indent, so it holds only until a deeper level makes that string
// grow. With a base of 2 and a two-space unit, depth 3 gives 2 + 3 * 2 = 8 characters.
std::string_view indent_at(JsonWriter& writer, std::size_t depth) {
  std::size_t length = writer.base_length + depth * writer.unit.size();
  while (writer.indent.size() < length) writer.indent += writer.unit;
  return std::string_view(writer.indent).substr(0, length);
}

// Everything that goes before a value or a key: the separator from the
// previous item and, in the indented layout, the line break and indentation.
void begin_item(JsonWriter& writer) {
  // The value after a key stays on the key's line, and the key has already marked the container as
  // having items.
  if (writer.after_key) {
    writer.after_key = false;
    return;
  }
  if (writer.has_items.empty()) return;
  if (writer.has_items.back() != 0) sink_append(writer.sink, ',');
  writer.has_items.back() = 1;
  if (!writer.unit.empty()) {
    sink_append(writer.sink, '\n');
    sink_append(writer.sink, indent_at(writer, writer.has_items.size()));
  }
}

void open_container(JsonWriter& writer, char bracket) {
  begin_item(writer);
  sink_append(writer.sink, bracket);
  // Pushed after begin_item, which has to set the flag of the parent, not of the container being
  // opened.
  writer.has_items.push_back(0);
  // A deep chain of containers opens many before the first one closes:
  // its indentation alone can outgrow any buffer.
  sink_maybe_drain(writer.sink);
}

// Needs an open container, as back and pop_back on an empty vector are undefined. Without items
// the brackets stay together on one line. After the pop the stack size is the depth of the line
// the container began on.
void close_container(JsonWriter& writer, char bracket) {
  bool had_items = writer.has_items.back() != 0;
  writer.has_items.pop_back();
  if (had_items && !writer.unit.empty()) {
    sink_append(writer.sink, '\n');
    sink_append(writer.sink, indent_at(writer, writer.has_items.size()));
  }
  sink_append(writer.sink, bracket);
  sink_maybe_drain(writer.sink);
}

}  // namespace

std::size_t byte_array_text_bound(std::size_t count, std::size_t element_indent) {
  // As write_bytes lays it out: brackets, the first element's line,
  // each further element's separator and up to three digits, the closing
  // line, and the padding its chunked copies may reserve past the end.
  std::size_t separator = element_indent == 0 ? 1 : 2 + element_indent;
  // For 3 bytes in the compact layout this is 2 + 1 + 3 * 4 + 1 + 0 = 16, plus the padding.
  return 2 + separator + count * (separator + 3) + 1 + element_indent + kFixedSeparator + 4;
}

JsonWriter make_json_writer(TextSink& sink, std::string_view unit,
                            std::string_view current_indent) {
  JsonWriter writer{sink, std::string(unit), std::string(current_indent), current_indent.size(), {},
                    false};
  return writer;
}

void begin_array(JsonWriter& writer) { open_container(writer, '['); }
void end_array(JsonWriter& writer) { close_container(writer, ']'); }
void begin_object(JsonWriter& writer) { open_container(writer, '{'); }
void end_object(JsonWriter& writer) { close_container(writer, '}'); }

void write_key(JsonWriter& writer, std::string_view key) {
  begin_item(writer);
  append_escaped(writer.sink, key);
  sink_append(writer.sink, ": ");
  writer.after_key = true;
}

void write_null(JsonWriter& writer) {
  begin_item(writer);
  sink_append(writer.sink, "null");
}

void write_bool(JsonWriter& writer, bool value) {
  begin_item(writer);
  sink_append(writer.sink, value ? "true" : "false");
}

void write_integer(JsonWriter& writer, std::int64_t value) {
  begin_item(writer);
  append_integer(writer.sink, value);
}

void write_number(JsonWriter& writer, double value) {
  begin_item(writer);
  append_number(writer.sink, value);
}

void write_string(JsonWriter& writer, std::string_view text) {
  begin_item(writer);
  append_escaped(writer.sink, text);
}

// Call it while the writer stands where the array will go, since the depth is read from the open
// containers. With a two-space unit, no base indentation and one open container, elements are
// indented by four spaces and the closing bracket by two.
ByteArrayLayout byte_array_layout(JsonWriter& writer) {
  ByteArrayLayout layout{",", ""};
  if (writer.unit.empty()) return layout;
  std::size_t depth = writer.has_items.size();
  layout.separator += '\n';
  layout.separator += indent_at(writer, depth + 1);
  layout.closing = '\n';
  layout.closing += indent_at(writer, depth);
  return layout;
}

void begin_byte_array(JsonWriter& writer, std::uint8_t first, const ByteArrayLayout& layout) {
  begin_item(writer);
  // The first element has no comma before it: it goes with the separator's
  // tail.
  sink_append(writer.sink, '[');
  sink_append(writer.sink, std::string_view(layout.separator).substr(1));
  sink_append(writer.sink,
              std::string_view(kByteTexts.text[first].data() + 1, kByteTexts.length[first] - 1u));
}

std::size_t byte_run_text_bound(std::size_t count, std::size_t separator) {
  return count * (separator + 3) + kFixedSeparator + 4;
}

char* put_byte_run(char* out, std::span<const std::uint8_t> bytes, std::string_view separator) {
  // A one-character separator can only be the compact layout's comma, as the indented one also
  // holds a line feed.
  return separator.size() == 1 ? put_compact_bytes(out, bytes)
                               : put_indented_bytes(out, bytes, separator);
}

void end_byte_array(JsonWriter& writer, const ByteArrayLayout& layout) {
  sink_append(writer.sink, layout.closing);
  sink_append(writer.sink, ']');
}

void write_bytes(JsonWriter& writer, std::span<const std::uint8_t> bytes) {
  // Handled apart because front needs at least one byte, and the layout's line breaks would split
  // the brackets.
  if (bytes.empty()) {
    begin_item(writer);
    sink_append(writer.sink, "[]");
    return;
  }
  ByteArrayLayout layout = byte_array_layout(writer);
  begin_byte_array(writer, bytes.front(), layout);
  write_byte_elements(writer, bytes.subspan(1), layout);
  end_byte_array(writer, layout);
}

void write_byte_elements(JsonWriter& writer, std::span<const std::uint8_t> bytes,
                         const ByteArrayLayout& layout) {
  // In runs small enough for the sink to drain between.
  std::size_t chunk = std::max<std::size_t>(
      1, (std::size_t{256} << 10) / (layout.separator.size() + kFixedSeparator + 4));
  // The chunk is at least 1 even when a very long separator makes the division give 0, so each
  // pass consumes something and the loop ends.
  while (!bytes.empty()) {
    auto part = bytes.first(std::min(chunk, bytes.size()));
    char* out =
        sink_reserve(writer.sink, byte_run_text_bound(part.size(), layout.separator.size()));
    // Commits up to the end put_byte_run returns, so reserved room beyond it is not counted as
    // text.
    sink_commit(writer.sink, put_byte_run(out, part, layout.separator));
    sink_maybe_drain(writer.sink);
    bytes = bytes.subspan(part.size());
  }
}

void write_raw(JsonWriter& writer, std::string_view text) {
  begin_item(writer);
  sink_append_held(writer.sink, text);
}

// Copies unescaped stretches whole and breaks them only at a byte that needs an escape. For a"b it
// appends a, then the two-character escape, then b from the final run.
void append_escaped(TextSink& sink, std::string_view text) {
  sink_append(sink, '"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* at = run; at != end; ++at) {
    char letter = kEscapes[static_cast<unsigned char>(*at)];
    if (letter == 0) continue;
    sink_append(sink, std::string_view(run, static_cast<std::size_t>(at - run)));
    run = at + 1;
    if (letter != 'u') {
      char escape[2] = {'\\', letter};
      sink_append(sink, std::string_view(escape, 2));
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    auto byte = static_cast<unsigned char>(*at);
    char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    sink_append(sink, std::string_view(escape, 6));
  }
  sink_append(sink, std::string_view(run, static_cast<std::size_t>(end - run)));
  sink_append(sink, '"');
}

void append_integer(TextSink& sink, std::int64_t value) {
  // Digits are produced two at a time from the end of a local buffer.
  char buffer[20];
  char* end = buffer + sizeof buffer;
  char* at = end;
  // Negating in unsigned arithmetic also covers the lowest value, whose magnitude
  // 9223372036854775808 does not fit in int64_t; its 19 digits fit the buffer.
  std::uint64_t magnitude =
      value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  while (magnitude >= 100) {
    // 12345 gives the pair 45, then 23, and leaves 1 for the single digit below.
    std::size_t pair = static_cast<std::size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    *--at = kDigitPairs[pair + 1];
    *--at = kDigitPairs[pair];
  }
  if (magnitude >= 10) {
    std::size_t pair = static_cast<std::size_t>(magnitude) * 2;
    *--at = kDigitPairs[pair + 1];
    *--at = kDigitPairs[pair];
  } else {
    *--at = static_cast<char>('0' + magnitude);
  }
  char* out = sink_reserve(sink, 21);
  if (value < 0) *out++ = '-';
  std::memcpy(out, at, static_cast<std::size_t>(end - at));
  sink_commit(sink, out + (end - at));
}

void append_number(TextSink& sink, double value) {
  if (!std::isfinite(value)) {
    sink_append(sink, "null");
    return;
  }
  // to_chars in general format with precision 17 is printf's "%.17g" in the
  // C locale, whatever locale the process runs in.
  char buffer[64];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Zeros are trimmed only after a decimal point: in 100 they carry value, and in 1.5e+20 the last
  // one belongs to the exponent.
  if (text.find('.') != std::string_view::npos && text.find('e') == std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  sink_append(sink, text);
}
