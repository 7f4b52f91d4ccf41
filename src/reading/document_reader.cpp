/*
 * Turns the end of a parse into one refusal with a byte offset, or into nothing when the document
 * was taken whole. Reading can stop for a signal, a failed read, a stop by the handler, bad syntax
 * or bytes after the root, and read_outcome picks which to report. The stream's own reasons come
 * before the parser's result, as the parser sees them only as an early end of the input.
 */
#include "reading/document_reader.h"

#include <cstring>

namespace {

// For errors RapidJSON finds itself: read_outcome answers a stop by the handler before it calls
// this. Codes without a case of their own get the general text at the end.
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

// NodeGrammar refuses with this text too, so a string the handler finds too long and one that
// outgrows the reader's stack are reported in the same words.
std::string string_too_long_text() {
  return "expected a string of at most " + std::to_string(kMaxString) + " bytes";
}

std::string offset_line(std::string_view program, const ReadError& error) {
  return std::string(program) + ": byte offset " + std::to_string(error.offset) + ": " +
         error.text + "\n";
}

namespace reading_detail {

// The offset is where reading stopped when the stack would have passed 262144 bytes, not where the
// string starts.
ReadError string_too_long(const DocumentStream& in) { return {in.Tell(), string_too_long_text()}; }

std::optional<ReadError> read_outcome(const DocumentStream& in, rapidjson::ParseResult result,
                                      const ReadError& stop) {
  // After a signal in the middle of {"size": 1 the parser meets '\0' and reports a missing comma
  // or bracket; testing its result first would hide the real cause.
  if (in.interrupted != 0) {
    return ReadError{in.Tell(), "interrupted by SIG" + std::string(sigabbrev_np(in.interrupted))};
  }
  if (in.error != 0) {
    return ReadError{in.Tell(), "reading the document: " + std::string(std::strerror(in.error))};
  }
  if (result.IsError()) {
    // The handler set its own offset and text before it returned false, so the parser's offset is
    // not used.
    if (result.Code() == rapidjson::kParseErrorTermination) return stop;
    return ReadError{result.Offset(), std::string(syntax_expectation(result.Code()))};
  }
  // The reader stops at a '\0' byte as at the end of the input.
  if (!at_end(in)) return ReadError{in.Tell(), "expected the end of the input after the root node"};
  return std::nullopt;
}

}  // namespace reading_detail
