/*
 * Turns a JSON value tree into writer events by recursion. write_value picks the event from the
 * type the variant holds, and hands containers to write_array or write_object, which call it back
 * for each child, so the call depth follows the nesting of the value. The three serialize
 * functions share one template that sets up a sink and a writer for a single call.
 */
#include "support/serialize.h"

#include <type_traits>

namespace {

void write_array(JsonWriter& writer, const JsonArray& array) {
  begin_array(writer);
  for (const JsonValue& element : array) write_value(writer, element);
  end_array(writer);
}

void write_object(JsonWriter& writer, const JsonObject& object) {
  begin_object(writer);
  for (const auto& [key, member] : object) {
    // The key event comes just before its value's events, and members go out in the object's own
    // iteration order.
    write_key(writer, key);
    write_value(writer, member);
  }
  end_object(writer);
}

template <typename Value>
std::string render(const Value& value, std::string_view indent_unit,
                   std::string_view current_indent) {
  TextSink sink;
  JsonWriter writer = make_json_writer(sink, indent_unit, current_indent);
  if constexpr (std::is_same_v<Value, JsonArray>) {
    write_array(writer, value);
  } else if constexpr (std::is_same_v<Value, JsonObject>) {
    write_object(writer, value);
  } else {
    write_value(writer, value);
  }
  // The text is copied into a string because the sink ends with this call.
  return std::string(sink_view(sink));
}

}  // namespace

void write_value(JsonWriter& writer, const JsonValue& value) {
  std::visit(
      [&writer](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        // The tests match exact types, so an std::int64_t never goes out through the double
        // branch. The last else takes whatever type remains, which write_object must accept.
        if constexpr (std::is_same_v<Held, std::nullptr_t>) {
          write_null(writer);
        } else if constexpr (std::is_same_v<Held, bool>) {
          write_bool(writer, held);
        } else if constexpr (std::is_same_v<Held, std::int64_t>) {
          write_integer(writer, held);
        } else if constexpr (std::is_same_v<Held, double>) {
          write_number(writer, held);
        } else if constexpr (std::is_same_v<Held, std::string>) {
          write_string(writer, held);
        } else if constexpr (std::is_same_v<Held, JsonArray>) {
          write_array(writer, held);
        } else {
          write_object(writer, held);
        }
      },
      value.value);
}

std::string serialize(const JsonValue& value, std::string_view indent_unit,
                      std::string_view current_indent) {
  return render(value, indent_unit, current_indent);
}

std::string serialize_array(const JsonArray& array, std::string_view indent_unit,
                            std::string_view current_indent) {
  return render(array, indent_unit, current_indent);
}

std::string serialize_object(const JsonObject& object, std::string_view indent_unit,
                             std::string_view current_indent) {
  return render(object, indent_unit, current_indent);
}
