#pragma once

#include <string>
#include <string_view>

struct NormalForm {
  bool drop_owners = false;  // also leave out "owner" and "group"
};

// The document fsjson printed (framing included) in a form two scans of
// equal trees share: no "ctime", an empty root name, children sorted by name
// and "inode"/"parent" numbered again in that order, indented. A text that
// does not read as a document comes back as "not a document: " and the text.
std::string normal_document(std::string_view output, const NormalForm& form = {});

// Empty when the two texts are equal; otherwise the first line that differs
// in each, with its number, so that a mismatch of two large documents stays
// readable (and cheap to report).
std::string first_difference(std::string_view expected, std::string_view actual);
