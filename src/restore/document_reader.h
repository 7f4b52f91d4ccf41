#pragma once

#include <optional>

#include "reading/read_error.h"
#include "restore/restore_handler.h"

// Reads the rest of the handler's stream as one document, building its tree
// as it goes. Returns why the document was refused, or nothing when the
// whole input was one document and its tree is built.
std::optional<ReadError> read_document(RestoreHandler& handler);
