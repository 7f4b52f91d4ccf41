#pragma once

#include <cstddef>
#include <string>

// Why a document was refused: the byte offset in the input (framing
// included) and what was expected there, without the program's name.
struct ReadError {
  std::size_t offset = 0;
  std::string text;
};
