#pragma once

// Reading fsjson documents as a stream of events, for any program that
// consumes them (fsjson-restore builds a tree, fsjson-lines writes lines).
// What lives here is what every such program shares, so that each reads
// documents with the same limits and refuses them with the same messages at
// the same byte offsets:
//   - DocumentStream (document_stream.h): the document read in chunks, so
//     memory stays the same whatever its size;
//   - skip_count_prefix (document_stream.h): the argument count and
//     "Compact mode" line fsjson writes before the document, exactly so;
//   - parse_document (here): RapidJSON's reader driven over the stream with a
//     SAX handler of the caller's type, and the message for every way the
//     document can be refused;
//   - NodeGrammar (node_grammar.h): what a valid document is, every check and
//     refusal, with the events of its nodes passed on to the program's sink;
//     the members (node_member.h), the entry name rule (entry_name.h), the
//     siblings' names (name_set.h) and the simple member forms taken without
//     the reader (member_text.h);
//   - take_byte_run (byte_run.h): runs of content bytes decoded straight from
//     the stream's buffer, bypassing the reader where the text is plain.
//
// The handler is RapidJSON's handler concept (Null, Bool, Int, Uint, Int64,
// Uint64, Double, RawNumber, String, StartObject, Key, EndObject, StartArray,
// EndArray, each returning false to stop) plus one public member,
// `ReadError stop`, which says why when a method has returned false.
//
// parse_document instantiates RapidJSON's reader in the caller's translation
// unit. Under the sanitize preset that unit needs -fno-sanitize=pointer-overflow
// (RapidJSON 1.1.0's stack adds to its null start pointer on first use), so keep
// the call in a file of its own and give it that option, as CMakeLists.txt does
// for src/restore/document_reader.cpp.

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "reading/document_stream.h"
#include "reading/read_error.h"

// The longest string (member name or value) a document may hold.
inline constexpr std::size_t kMaxString = 65536;

// The refusal of a longer one.
std::string string_too_long_text();

// "PROGRAM: byte offset N: TEXT\n", the line a refused document is reported with.
std::string offset_line(std::string_view program, const ReadError& error);

namespace reading_detail {

// Room for the longest string a handler takes, grown by the reader's
// factor of one and a half.
inline constexpr std::size_t kMaxReaderStack = 4 * kMaxString;

struct StringTooLong {};

// The reader's own stack holds the string it is reading; it may not grow
// without bound on a document that never closes a string.
struct CappedAllocator {
  void* Malloc(std::size_t size) { return Realloc(nullptr, 0, size); }
  void* Realloc(void* block, std::size_t /*old_size*/, std::size_t new_size) {
    if (new_size == 0) {
      std::free(block);
      return nullptr;
    }
    if (new_size > kMaxReaderStack) throw StringTooLong{};
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
  }
  static void Free(void* block) { std::free(block); }
};

// The iterative reader calls the handler for a bracket before it takes the
// bracket; a handler that stops there is reported after it, as at every
// other event, where the byte offset is that of the byte after the token.
template <typename Handler>
struct BracketsTaken {
  using Ch = char;
  Handler* inner;
  const DocumentStream* in;

  bool after_bracket(bool ok) {
    if (!ok && inner->stop.offset == in->Tell()) ++inner->stop.offset;
    return ok;
  }
  bool Null() { return inner->Null(); }
  bool Bool(bool value) { return inner->Bool(value); }
  bool Int(int value) { return inner->Int(value); }
  bool Uint(unsigned value) { return inner->Uint(value); }
  bool Int64(std::int64_t value) { return inner->Int64(value); }
  bool Uint64(std::uint64_t value) { return inner->Uint64(value); }
  bool Double(double value) { return inner->Double(value); }
  bool RawNumber(const Ch* text, unsigned length, bool copy) {
    return inner->RawNumber(text, length, copy);
  }
  bool String(const Ch* text, unsigned length, bool copy) {
    return inner->String(text, length, copy);
  }
  bool Key(const Ch* text, unsigned length, bool copy) { return inner->Key(text, length, copy); }
  bool StartObject() { return after_bracket(inner->StartObject()); }
  bool EndObject(unsigned members) { return after_bracket(inner->EndObject(members)); }
  bool StartArray() { return after_bracket(inner->StartArray()); }
  bool EndArray(unsigned elements) { return after_bracket(inner->EndArray(elements)); }
};

// The error, if any, once the reader has returned.
std::optional<ReadError> read_outcome(const DocumentStream& in, rapidjson::ParseResult result,
                                      const ReadError& stop);

ReadError string_too_long(const DocumentStream& in);

}  // namespace reading_detail

// Runs RapidJSON's reader (SAX, not in place, iterative so that nesting costs heap, not stack) over
// the rest of `in`, one value of any nesting the handler accepts. Returns why the document was
// refused, or nothing when the whole input was one value the handler took.
template <typename Handler>
std::optional<ReadError> parse_document(DocumentStream& in, Handler& handler) {
  reading_detail::CappedAllocator allocator;
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, reading_detail::CappedAllocator>
      reader(&allocator, 256);
  reading_detail::BracketsTaken<Handler> events{&handler, &in};
  rapidjson::ParseResult result;
  try {
    result = reader.template Parse<rapidjson::kParseIterativeFlag>(in, events);
  } catch (const reading_detail::StringTooLong&) {
    return reading_detail::string_too_long(in);
  }
  return reading_detail::read_outcome(in, result, handler.stop);
}
