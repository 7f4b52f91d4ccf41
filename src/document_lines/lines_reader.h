#pragma once

#include <optional>

#include "document_lines/lines_handler.h"
#include "reading/read_error.h"

// Reads the rest of the handler's stream as one document, putting every
// node's line aside. Returns why the document was refused, or nothing.
std::optional<ReadError> read_lines_document(LinesHandler& handler);
