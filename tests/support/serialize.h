#pragma once

#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "json/quoting.h"
#include "support/json_value.h"

// Value API over the event writer: each returns the complete text.
// `indent_unit` is added per nesting level (empty for the compact layout);
// `current_indent` is the indentation of the line the value starts on.
std::string serialize(const JsonValue& value, std::string_view indent_unit,
                      std::string_view current_indent);
std::string serialize_array(const JsonArray& array, std::string_view indent_unit,
                            std::string_view current_indent);
std::string serialize_object(const JsonObject& object, std::string_view indent_unit,
                             std::string_view current_indent);

// Feeds a value to the writer as events.
void write_value(JsonWriter& writer, const JsonValue& value);
