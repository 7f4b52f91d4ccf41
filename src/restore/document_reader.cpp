#include "restore/document_reader.h"

#include "reading/document_reader.h"

// The reader is instantiated for the restore handler here, in a file of its
// own, so that the one sanitizer check RapidJSON fails can be off for it alone.
std::optional<ReadError> read_document(RestoreHandler& handler) {
  return parse_document(*handler.in, handler);
}
