#include "restore/document_reader.h"

#include "reading/node_grammar.h"

// The reader is instantiated for the restore handler here, in a file of its
// own, so that the one sanitizer check RapidJSON fails can be off for it alone.
std::optional<ReadError> read_document(RestoreHandler& handler) {
  NodeGrammar<RestoreHandler> grammar{&handler, handler.in, {}, {}, {}};
  handler.nodes = &grammar.nodes;
  std::optional<ReadError> error = parse_nodes(grammar);
  handler.nodes = nullptr;
  return error;
}
