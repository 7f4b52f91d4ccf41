#pragma once

#include <optional>
#include <string>

#include "restore/restore_handler.h"

// Runs RapidJSON's reader (SAX, not in place, one value of any nesting the
// handler accepts) over the rest of the handler's stream. Returns the error
// line ("fsjson-restore: byte offset N: expected ...") or nothing when the
// whole input was one document and its tree is built.
std::optional<std::string> read_document(RestoreHandler& handler);
