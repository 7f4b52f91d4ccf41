#include "document_lines/lines_reader.h"

#include "reading/node_grammar.h"

// The reader is instantiated for this handler here, in a file of its own, so
// that the one sanitizer check RapidJSON fails can be off for it alone.
std::optional<ReadError> read_lines_document(LinesHandler& handler) {
  NodeGrammar<LinesHandler> grammar{&handler, handler.in, {}, {}, {}};
  return parse_nodes(grammar);
}
