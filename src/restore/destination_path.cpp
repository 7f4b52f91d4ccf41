/*
 * Splits a path at its last slash once trailing ones are gone: "a/b//" gives "a" and "b", "/x"
 * gives "/" and "x", "x" gives "." and "x".
 */
#include "restore/destination_path.h"

std::optional<DestinationPath> split_destination(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  DestinationPath split;
  if (slash == std::string::npos) {
    split = {".", trimmed};
  } else {
    split = {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
  }
  if (split.name.empty() || split.name == "." || split.name == "..") return std::nullopt;
  return split;
}
