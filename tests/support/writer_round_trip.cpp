/*
 * Builds JSON values from arbitrary bytes and checks that the writer's text for a value reads back
 * as that value. The builder takes bytes front to back through one shared cursor, so equal input
 * gives equal values. The check serializes a value compactly and indented, parses and compares
 * both texts, then derives the indented layout from the compact one and compares them. An empty
 * result means success; otherwise the string describes the first mismatch.
 */
#include "support/writer_round_trip.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "support/json_reader.h"
#include "support/serialize.h"

namespace {

// A cursor over bytes it does not own; `at` never passes `size`.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

// Past the end this yields 0, so a value begun on short input can still be completed.
std::uint8_t next(Bytes& in) { return in.at < in.size ? in.data[in.at++] : 0; }

std::uint64_t next64(Bytes& in) {
  std::uint64_t bits = 0;
  // The first byte ends up highest: six zero bytes, then 1 and 2, give 258.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | next(in);
  return bits;
}

std::string next_string(Bytes& in) {
  // At most 23 characters, fewer when the input ends first: a byte of 30 asks for 6.
  std::size_t length = next(in) % 24;
  std::string text;
  for (std::size_t i = 0; i < length && in.at < in.size; ++i) text += static_cast<char>(next(in));
  return text;
}

JsonValue make_value(Bytes& in, int depth) {
  constexpr std::int64_t kLimits[] = {
      0,
      -1,
      std::numeric_limits<std::int32_t>::max(),
      std::numeric_limits<std::int32_t>::min(),
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1,
      std::int64_t{std::numeric_limits<std::uint32_t>::max()},
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
  };
  // Exhausted input gives a default value, which also stops containers from growing deeper.
  if (in.at >= in.size) return JsonValue();
  // From depth 24 on, the two container kinds drop out, which bounds the recursion. A byte of 14
  // means an array (14 % 8 = 6) above that depth, but an entry of kLimits (14 % 6 = 2) at it.
  int kind = next(in) % (depth >= 24 ? 6 : 8);
  JsonValue value;
  switch (kind) {
    case 0:
      break;
    case 1:
      value.value = (next(in) & 1) != 0;
      break;
    case 2:
      value = JsonValue(kLimits[next(in) % 8]);
      break;
    case 3:
      value = JsonValue(static_cast<std::int64_t>(next64(in)));
      break;
    case 4: {
      std::uint64_t bits = next64(in);
      double number;
      // Any bit pattern can come up, including NaN, infinities and negative zero.
      std::memcpy(&number, &bits, sizeof number);
      value.value = number;
      break;
    }
    case 5:
      value = JsonValue(next_string(in));
      break;
    case 6: {
      JsonArray array;
      for (int count = next(in) % 6; count > 0; --count) array.push_back(make_value(in, depth + 1));
      value = JsonValue(std::move(array));
      break;
    }
    default: {
      JsonObject object;
      for (int count = next(in) % 6; count > 0; --count) {
        std::string key = next_string(in);
        // A repeated key replaces the earlier member, so the object may hold fewer members than
        // `count`.
        object.insert_or_assign(std::move(key), make_value(in, depth + 1));
      }
      value = JsonValue(std::move(object));
    }
  }
  return value;
}

// Whether `read` is what reading the text of `written` must give.
bool same(const JsonValue& written, const JsonValue& read) {
  if (const auto* number = std::get_if<double>(&written.value)) {
    // JSON has no NaN or infinity, so null is expected in their place.
    if (!std::isfinite(*number)) return std::holds_alternative<std::nullptr_t>(read.value);
    if (const auto* integer = std::get_if<std::int64_t>(&read.value)) {
      // A whole double such as 3.0 may be written without a fraction and read back as an integer,
      // so the two compare as doubles.
      return static_cast<double>(*integer) == *number;
    }
    const auto* back = std::get_if<double>(&read.value);
    return back != nullptr && *back == *number;
  }
  if (written.value.index() != read.value.index()) return false;
  if (const auto* array = std::get_if<JsonArray>(&written.value)) {
    const auto& other = std::get<JsonArray>(read.value);
    if (array->size() != other.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!same((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* object = std::get_if<JsonObject>(&written.value)) {
    const auto& other = std::get<JsonObject>(read.value);
    if (object->size() != other.size()) return false;
    // Members pair up by position, so both objects must iterate in the same order; the size check
    // above keeps `b` within range.
    for (auto a = object->begin(), b = other.begin(); a != object->end(); ++a, ++b) {
      if (a->first != b->first || !same(a->second, b->second)) return false;
    }
    return true;
  }
  return written == read;
}

// Lays compact text out again, one member or element a line with two
// spaces per level, working on the characters alone.
std::string reindent(const std::string& compact) {
  // For example, [1,{}] becomes "[", "  1,", "  {}" and "]" on four lines. The input must be valid
  // JSON, with closed strings and balanced brackets; the caller has parsed it by then.
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto line = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        // Taking the escaped character along keeps \" from ending the string.
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '[' || c == '{') {
      out += c;
      char close = c == '[' ? ']' : '}';
      // An empty container stays on one line as [] or {}, without changing the depth.
      if (i + 1 < compact.size() && compact[i + 1] == close) {
        out += close;
        ++i;
      } else {
        line(++depth);
      }
    } else if (c == ']' || c == '}') {
      line(--depth);
      out += c;
    } else if (c == ',') {
      out += c;
      line(depth);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

JsonValue value_from_bytes(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  return make_value(in, 0);
}

std::string check_round_trip(const JsonValue& value) {
  std::string compact = serialize(value, "", "");
  std::string indented = serialize(value, "  ", "");
  for (const std::string* text : {&compact, &indented}) {
    auto read = read_json(*text);
    if (!read) return "not valid JSON: " + *text;
    if (!same(value, *read)) return "reads back to another value: " + *text;
  }
  // Valid JSON escapes line feeds inside strings, so a raw one here can only come from layout.
  if (compact.find('\n') != std::string::npos) return "line feed in compact text: " + compact;
  if (reindent(compact) != indented) {
    return "re-indented compact text differs:\n" + reindent(compact) + "\n" + indented;
  }
  return {};
}
