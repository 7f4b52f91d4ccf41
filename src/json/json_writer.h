#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_sink.h"

// The JSON layer: text out, for every program. The sink the text goes to
// (json/text_sink.h), the event writer (here), the byte renderers of content
// arrays (json/byte_texts.h), single values as text (json/quoting.h) and
// names quoted for messages (json/message_quote.h).

// Event-driven JSON text writer: callers announce containers, keys and values
// in document order and the writer lays them out. The layout is set by the
// indentation unit alone: empty gives the compact layout (no line breaks),
// anything else puts every member and element on its own line, indented by
// one more unit per level. Separators are "," between items and ": " after
// keys in both layouts.
struct JsonWriter {
  TextSink& sink;
  std::string unit;
  // The indentation of depth d is the prefix of this string of length
  // base_length + d * unit.size(); it grows as deeper levels are reached.
  std::string indent;
  std::size_t base_length = 0;
  std::vector<char> has_items;  // one flag per open container
  bool after_key = false;
};

// `current_indent` is the indentation of the line the first value starts on.
JsonWriter make_json_writer(TextSink& sink, std::string_view unit,
                            std::string_view current_indent = {});

void begin_array(JsonWriter& writer);
void end_array(JsonWriter& writer);
void begin_object(JsonWriter& writer);
void end_object(JsonWriter& writer);
// Keys must be announced in the order they are to appear.
void write_key(JsonWriter& writer, std::string_view key);

void write_null(JsonWriter& writer);
void write_bool(JsonWriter& writer, bool value);
void write_integer(JsonWriter& writer, std::int64_t value);
void write_number(JsonWriter& writer, double value);
void write_string(JsonWriter& writer, std::string_view text);
// An array of integers, one per byte, each the byte's unsigned value.
void write_bytes(JsonWriter& writer, std::span<const std::uint8_t> bytes);

// The most bytes write_bytes may take in its sink for `count` bytes whose
// elements are indented by `element_indent` characters (0 in the compact
// layout), so a buffer for them can be sized and counted before they are
// written.
std::size_t byte_array_text_bound(std::size_t count, std::size_t element_indent);

// A byte array written in parts, so that its elements can be rendered
// elsewhere: the layout of the array the writer writes next, its opening
// with the first element, the text of any run of the rest (which depends
// only on its bytes and the separator) in order, then its closing. The
// same text as write_bytes.
struct ByteArrayLayout {
  std::string separator;  // before each element after the first
  std::string closing;    // before the closing bracket
};
ByteArrayLayout byte_array_layout(JsonWriter& writer);
void begin_byte_array(JsonWriter& writer, std::uint8_t first, const ByteArrayLayout& layout);
// The most put_byte_run writes for `count` bytes, padding included.
std::size_t byte_run_text_bound(std::size_t count, std::size_t separator);
char* put_byte_run(char* out, std::span<const std::uint8_t> bytes, std::string_view separator);
void end_byte_array(JsonWriter& writer, const ByteArrayLayout& layout);

// A value already rendered as text in this writer's layout, written as it
// is by reference: the text must stay valid as sink_append_held says.
void write_raw(JsonWriter& writer, std::string_view text);

// Low-level formatters shared with the value API.
void append_escaped(TextSink& sink, std::string_view text);
void append_integer(TextSink& sink, std::int64_t value);
void append_number(TextSink& sink, double value);
