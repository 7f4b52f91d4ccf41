#include "snapshot/snapshot_line.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "content/sha256.h"
#include "json/quoting.h"
#include "line_format/digest_text.h"

struct LineParserState {
  rapidjson::Reader reader;
  Sha256 digest = make_sha256();
};

LineParser::LineParser() : state(std::make_unique<LineParserState>()) {}
LineParser::~LineParser() = default;
LineParser::LineParser(LineParser&&) noexcept = default;
LineParser& LineParser::operator=(LineParser&&) noexcept = default;

namespace {

using rapidjson::SizeType;

// The JSON text of a string, as fsjson's writer gives it.
void append_string(std::string& out, std::string_view text) {
  bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += escape_string(text);
  }
}

// One bit of 64 for a name, from its length and its last byte.
std::uint64_t name_mark(std::string_view name) {
  unsigned last = name.empty() ? 0 : static_cast<unsigned char>(name.back());
  return std::uint64_t{1} << ((name.size() * 7 + last) % 64);
}

// Builds the record as the reader's events come. Depth 1 is the line's own
// object; a value deeper down is copied as text into its member's value.
struct LineHandler {
  SnapshotLine& line;
  Sha256& digest;
  std::string problem{};
  int depth = 0;
  bool path_seen = false;
  bool key_is_path = false;
  bool content_member = false;  // the member's name is "content"
  bool in_content = false;      // inside its array: bytes for the digest
  bool first_in_value = true;
  std::uint32_t value_at = 0;
  std::uint32_t name_at = 0;
  std::uint32_t name_size = 0;
  std::uint64_t names_seen = 0;  // the marks of the line's member names so far

  bool fail(std::string what) {
    if (problem.empty()) problem = std::move(what);
    return false;
  }

  std::string& text() { return line.text; }

  // Before a value: where its member's value starts, or the comma inside
  // an array or object.
  bool begin_value() {
    if (depth == 0) return fail("not an object");
    if (depth == 1) {
      value_at = static_cast<std::uint32_t>(text().size());
    } else if (!first_in_value) {
      text() += ',';
    }
    first_in_value = false;
    return true;
  }

  bool end_value() {
    if (depth == 1) {
      line.members.push_back(
          {name_at, name_size, value_at, static_cast<std::uint32_t>(text().size()) - value_at});
    }
    return true;
  }

  bool scalar(std::string_view written) {
    if (in_content) return fail("\"content\" holds a value that is not a byte");
    if (key_is_path && depth == 1) return fail("\"path\" is not a string");
    if (content_member && depth == 1 && written != "null") {
      return fail("\"content\" is neither an array nor null");
    }
    if (!begin_value()) return false;
    text() += written;
    return end_value();
  }

  bool Null() { return scalar("null"); }
  bool Bool(bool b) { return scalar(b ? "true" : "false"); }
  bool Int(int) { return fail("a number the reader should have left as text"); }
  bool Uint(unsigned) { return Int(0); }
  bool Int64(std::int64_t) { return Int(0); }
  bool Uint64(std::uint64_t) { return Int(0); }
  bool Double(double) { return Int(0); }

  bool RawNumber(const char* data, SizeType length, bool) {
    std::string_view number(data, length);
    if (in_content) {
      unsigned value = 256;
      auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error != std::errc{} || end != number.data() + number.size() || value > 255) {
        return fail("\"content\" holds a value that is not a byte");
      }
      auto byte = static_cast<std::uint8_t>(value);
      sha256_add(digest, &byte, 1);
      return true;
    }
    return scalar(number);
  }

  bool String(const char* data, SizeType length, bool) {
    std::string_view value(data, length);
    if (in_content) return fail("\"content\" holds a value that is not a byte");
    if (content_member && depth == 1) return fail("\"content\" is neither an array nor null");
    if (key_is_path && depth == 1) {
      key_is_path = false;
      line.path.clear();
      std::string quoted;
      append_string(quoted, value);
      line.path.assign(quoted, 1, quoted.size() - 2);
      return true;
    }
    if (!begin_value()) return false;
    append_string(text(), value);
    return end_value();
  }

  bool Key(const char* data, SizeType length, bool) {
    std::string_view name(data, length);
    if (depth > 1) {
      if (!first_in_value) text() += ',';
      append_string(text(), name);
      text() += ':';
      first_in_value = true;
      return true;
    }
    key_is_path = name == "path";
    if (key_is_path) {
      if (path_seen) return fail("\"path\" given twice");
      path_seen = true;
      return true;
    }
    // The array of a line with --content goes by its digest's name. Names
    // are kept as JSON text, as values are.
    std::string escaped;
    append_string(escaped, name);
    std::string_view stored = name == "content"
                                  ? std::string_view("sha256")
                                  : std::string_view(escaped).substr(1, escaped.size() - 2);
    // Names are checked against each other only where their marks meet.
    std::uint64_t mark = name_mark(stored);
    if ((names_seen & mark) != 0) {
      for (const LineMember& member : line.members) {
        if (member_name(line, member) == stored) {
          return fail("member " + escape_string(name) + " given twice");
        }
      }
    }
    names_seen |= mark;
    name_at = static_cast<std::uint32_t>(text().size());
    text() += stored;
    name_size = static_cast<std::uint32_t>(stored.size());
    content_member = name == "content";
    return true;
  }

  bool StartObject() {
    if (in_content) return fail("\"content\" holds a value that is not a byte");
    if (depth == 0) {
      ++depth;
      return true;
    }
    if (key_is_path && depth == 1) return fail("\"path\" is not a string");
    if (content_member && depth == 1) return fail("\"content\" is neither an array nor null");
    if (!begin_value()) return false;
    text() += '{';
    first_in_value = true;
    ++depth;
    return true;
  }

  bool EndObject(SizeType) {
    --depth;
    if (depth == 0) {
      if (!path_seen) return fail("no \"path\"");
      return true;
    }
    text() += '}';
    first_in_value = false;
    return end_value();
  }

  bool StartArray() {
    if (in_content) return fail("\"content\" holds a value that is not a byte");
    if (key_is_path && depth == 1) return fail("\"path\" is not a string");
    if (content_member && depth == 1) {
      in_content = true;
      sha256_begin(digest);
      value_at = static_cast<std::uint32_t>(text().size());
      ++depth;
      return true;
    }
    if (!begin_value()) return false;
    text() += '[';
    first_in_value = true;
    ++depth;
    return true;
  }

  bool EndArray(SizeType) {
    --depth;
    if (in_content) {
      in_content = false;
      auto hex = digest_hex(sha256_value(digest));
      text() += '"';
      text().append(hex.data(), hex.size());
      text() += '"';
      return end_value();
    }
    text() += ']';
    first_in_value = false;
    return end_value();
  }
};

// A byte a plain string holds as it is: printable ASCII, no quote or
// backslash. Its JSON text is then its bytes in quotes, as the writer
// would give them.
bool plain_byte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// The end of the plain string that starts after the quote at `at`, past
// its closing quote; null when it is not plain.
const char* plain_string_end(const char* at, const char* end) {
  while (at != end && plain_byte(*at)) ++at;
  return at != end && *at == '"' ? at + 1 : nullptr;
}

// The end of an integer as JSON writes it (no fraction or exponent), of at
// most 20 bytes; null for anything else.
const char* integer_end(const char* at, const char* end) {
  const char* start = at;
  if (at != end && *at == '-') ++at;
  if (at == end) return nullptr;
  if (*at == '0') {
    ++at;
  } else if (*at >= '1' && *at <= '9') {
    while (at != end && *at >= '0' && *at <= '9') ++at;
  } else {
    return nullptr;
  }
  return at - start <= 20 ? at : nullptr;
}

const char* word_end(const char* at, const char* end) {
  for (std::string_view word : {"null", "true", "false"}) {
    if (static_cast<std::size_t>(end - at) >= word.size() &&
        std::string_view(at, word.size()) == word) {
      return at + word.size();
    }
  }
  return nullptr;
}

// A line as fsjson-lines writes it, read without the full reader: one
// object, no white space, each name and string plain, each number an
// integer, no "content" and no name twice. The members' texts are then the
// line's own bytes, as the full reader would make them. False for anything
// else, and `line` is then left for the full reader to make again.
bool parse_plain_line(std::string_view text, SnapshotLine& line) {
  const char* at = text.data();
  const char* end = at + text.size();
  if (at == end || *at != '{') return false;
  ++at;
  bool path_seen = false;
  std::uint64_t names_seen = 0;
  for (;;) {
    if (at == end || *at != '"') return false;
    const char* name = at + 1;
    at = plain_string_end(name, end);
    if (at == nullptr || at == end || *at != ':') return false;
    std::string_view key(name, static_cast<std::size_t>(at - 1 - name));
    const char* value = ++at;
    if (at == end) return false;
    if (key == "path") {
      if (path_seen || *at != '"') return false;
      at = plain_string_end(at + 1, end);
      if (at == nullptr) return false;
      line.path.assign(value + 1, at - 1);
      path_seen = true;
    } else {
      if (key == "content") return false;
      std::uint64_t mark = name_mark(key);
      if ((names_seen & mark) != 0) {
        for (const LineMember& member : line.members) {
          if (member_name(line, member) == key) return false;
        }
      }
      names_seen |= mark;
      if (*at == '"') {
        at = plain_string_end(at + 1, end);
      } else if (*at == '-' || (*at >= '0' && *at <= '9')) {
        at = integer_end(at, end);
      } else {
        at = word_end(at, end);
      }
      if (at == nullptr) return false;
      auto name_at = static_cast<std::uint32_t>(line.text.size());
      line.text += key;
      auto value_at = static_cast<std::uint32_t>(line.text.size());
      line.text.append(value, at);
      line.members.push_back({name_at, static_cast<std::uint32_t>(key.size()), value_at,
                              static_cast<std::uint32_t>(at - value)});
    }
    if (at == end) return false;
    if (*at == '}') return at + 1 == end && path_seen;
    if (*at != ',') return false;
    ++at;
  }
}

}  // namespace

std::string parse_snapshot_line(LineParser& parser, std::string_view text, SnapshotLine& line) {
  line.path.clear();
  line.members.clear();
  line.text.clear();
  if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) return "line too long";
  if (parse_plain_line(text, line)) return {};
  return parse_snapshot_line_in_full(parser, text, line);
}

std::string parse_snapshot_line_in_full(LineParser& parser, std::string_view text,
                                        SnapshotLine& line) {
  line.path.clear();
  line.members.clear();
  line.text.clear();
  if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) return "line too long";
  LineHandler handler{line, parser.state->digest};
  rapidjson::MemoryStream stream(text.data(), text.size());
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult result = parser.state->reader.Parse<kFlags>(stream, handler);
  if (!handler.problem.empty()) return handler.problem;
  if (result.IsError()) {
    return std::string("not valid JSON: ") + rapidjson::GetParseError_En(result.Code()) +
           " (byte " + std::to_string(result.Offset() + 1) + ")";
  }
  return {};
}
