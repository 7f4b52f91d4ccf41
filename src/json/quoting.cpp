/*
 * Formats single values through a local in-memory sink with the writer's own formatters, so they
 * match the document's text.
 */
#include "json/quoting.h"

#include "json/json_writer.h"

std::string escape_string(std::string_view text) {
  TextSink sink;
  append_escaped(sink, text);
  return std::string(sink_view(sink));
}

std::string number_to_string(double value) {
  TextSink sink;
  append_number(sink, value);
  return std::string(sink_view(sink));
}
