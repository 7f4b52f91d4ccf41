#pragma once

#include <cstddef>
#include <cstdint>

#include "reading/byte_block.h"
#include "reading/document_stream.h"

// Takes, straight from the stream's buffer, the content bytes that follow
// one the JSON reader has just parsed: each a comma and a decimal integer
// 0-255 in JSON's grammar, with optional white space around the comma (line
// feeds and indentation in the indented layout) and a ',', ']' or white
// space after it. It stops before anything else, before a number that might
// go on into the next chunk, and after `room` bytes; the reader then goes on
// as though it had read those elements itself, and anything it stopped at (a
// malformed or out-of-range number, a chunk boundary) the reader parses and
// judges as usual. Returns how many bytes it wrote to `out`.
std::size_t take_byte_run(DocumentStream& in, std::uint8_t* out, std::size_t room);

// The same with a given decoder, which the CPU must support; all of them
// take the same bytes and stop at the same place.
std::size_t take_byte_run_with(ByteRunDecoder decoder, DocumentStream& in, std::uint8_t* out,
                               std::size_t room);

// The same over text at `at`, in a buffer from `first` to `last` (its last
// byte), advancing `at`: so that parts of one chunk can be decoded apart.
std::size_t take_byte_run_in(ByteRunDecoder decoder, const char*& at, const char* first,
                             const char* last, std::uint8_t* out, std::size_t room);
