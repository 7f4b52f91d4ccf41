#include "lines/lines_reader.h"

#include "reading/document_reader.h"

// The reader is instantiated for this handler here, in a file of its own, so
// that the one sanitizer check RapidJSON fails can be off for it alone.
std::optional<ReadError> read_lines_document(LinesHandler& handler) {
  return parse_document(*handler.in, handler);
}
