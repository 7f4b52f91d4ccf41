#pragma once

#include "support/json_value.h"
#include "walk/tree_node.h"

// The node document of a tree as a value, content included: the same
// mapping the text writer streams, driven into the value builder.
JsonValue to_json(const FileTree& tree);
