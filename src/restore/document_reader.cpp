#include "restore/document_reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Room for the longest string a handler takes, grown by the reader's
// factor of one and a half.
constexpr std::size_t kMaxReaderStack = 4 * kMaxString;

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

std::string line_at(std::size_t offset, std::string_view text) {
  return "fsjson-restore: byte offset " + std::to_string(offset) + ": " + std::string(text) + "\n";
}

std::string_view syntax_expectation(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "expected a node, found the end of the input";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "expected the end of the input after the root node";
    case rapidjson::kParseErrorValueInvalid:
      return "expected a JSON value";
    case rapidjson::kParseErrorObjectMissName:
      return "expected a member name in double quotes";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected ':' after the member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}' after a member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "expected four hexadecimal digits after \\u";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "expected a surrogate pair of \\u escapes";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "expected a valid escape sequence (control bytes must be escaped)";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "expected '\"' to end the string";
    case rapidjson::kParseErrorNumberTooBig:
      return "expected a number of at most 308 decimal digits";
    case rapidjson::kParseErrorNumberMissFraction:
      return "expected a digit after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "expected a digit in the exponent";
    default:
      return "expected JSON";
  }
}

}  // namespace

std::optional<std::string> read_document(RestoreHandler& handler) {
  CappedAllocator allocator;
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CappedAllocator> reader(&allocator,
                                                                                         256);
  rapidjson::ParseResult result;
  try {
    result = reader.Parse<rapidjson::kParseNoFlags>(*handler.in, handler);
  } catch (const StringTooLong&) {
    return line_at(handler.in->Tell(), "expected a string of at most 65536 bytes");
  }
  if (handler.in->error != 0) {
    return line_at(handler.in->Tell(),
                   "reading the document: " + std::string(std::strerror(handler.in->error)));
  }
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination) {
      return line_at(handler.error_offset, handler.error);
    }
    return line_at(result.Offset(), syntax_expectation(result.Code()));
  }
  // The reader stops at a '\0' byte as at the end of the input.
  if (!at_end(*handler.in)) {
    return line_at(handler.in->Tell(), "expected the end of the input after the root node");
  }
  return std::nullopt;
}
