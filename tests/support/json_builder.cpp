/*
 * Turns a stream of events into a JsonValue with two stacks, the open containers and the keys
 * awaiting values. A finished value goes into the innermost open container, or becomes the result
 * when none is open. Events must therefore nest properly, with a key before each value in an
 * object.
 */
#include "support/json_builder.h"

#include <utility>

namespace {

void add_value(JsonBuilder& builder, JsonValue value) {
  if (builder.open.empty()) {
    builder.result = std::move(value);
    return;
  }
  auto& parent = builder.open.back().value;
  if (auto* array = std::get_if<JsonArray>(&parent)) {
    array->push_back(std::move(value));
    return;
  }
  // Nested objects have used up their own keys by now, so the last key belongs to this parent. A
  // repeated key replaces the earlier value.
  std::get<JsonObject>(parent).insert_or_assign(std::move(builder.keys.back()), std::move(value));
  builder.keys.pop_back();
}

void close_container(JsonBuilder& builder) {
  JsonValue done = std::move(builder.open.back());
  // Popped first, so that add_value sees the parent as innermost.
  builder.open.pop_back();
  add_value(builder, std::move(done));
}

}  // namespace

void begin_array(JsonBuilder& builder) { builder.open.emplace_back(JsonArray{}); }
void end_array(JsonBuilder& builder) { close_container(builder); }
void begin_object(JsonBuilder& builder) { builder.open.emplace_back(JsonObject{}); }
void end_object(JsonBuilder& builder) { close_container(builder); }

void write_key(JsonBuilder& builder, std::string_view key) { builder.keys.emplace_back(key); }
void write_null(JsonBuilder& builder) { add_value(builder, JsonValue{}); }
void write_integer(JsonBuilder& builder, std::int64_t value) { add_value(builder, value); }
void write_string(JsonBuilder& builder, std::string_view text) {
  add_value(builder, std::string(text));
}

void write_bytes(JsonBuilder& builder, std::span<const std::uint8_t> bytes) {
  JsonArray array;
  array.reserve(bytes.size());
  for (std::uint8_t byte : bytes) array.emplace_back(std::int64_t{byte});
  add_value(builder, std::move(array));
}
