/*
 * Turns a standard file type into a word through a switch over string literals, so the returned
 * view never dangles; file_type::unknown has no case of its own and takes the default.
 */
#include "document/file_type.h"

std::string_view file_type_to_string(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::none:
      return "none";
    case file_type::not_found:
      return "not_found";
    case file_type::regular:
      return "regular";
    case file_type::directory:
      return "directory";
    case file_type::symlink:
      return "symlink";
    case file_type::block:
      return "block";
    case file_type::character:
      return "character";
    case file_type::fifo:
      return "fifo";
    case file_type::socket:
      return "socket";
    default:
      return "unknown";
  }
}
