#pragma once

#include <cstdint>
#include <string_view>

#include "walk/tree_node.h"

// About how many bytes the document of a scanned tree takes in the layout of
// `unit`, from the sizes the scan saw: what a progress line counts towards.
std::uint64_t document_size_estimate(const FileTree& tree, std::string_view unit);
