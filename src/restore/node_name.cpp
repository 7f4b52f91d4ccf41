#include "restore/node_name.h"

#include <cstdio>
#include <random>

#include "json/serialize.h"

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "expected a non-empty name";
  if (name == "." || name == "..") {
    return "expected a name other than \".\" and \"..\", found " + escape_string(name);
  }
  if (name.find('/') != std::string_view::npos) {
    return "expected a name without \"/\", found " + escape_string(name);
  }
  if (name.find('\0') != std::string_view::npos) {
    return "expected a name without NUL bytes, found " + escape_string(name);
  }
  return std::nullopt;
}

std::string placeholder_name(unsigned attempt) {
  std::string name = ".fsjson-restore-entry";
  if (attempt != 0) {
    name += '-';
    name += std::to_string(attempt);
  }
  return name;
}

std::string temporary_name() {
  std::random_device source;
  std::uniform_int_distribution<unsigned> hex(0, 0xFFFFFF);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06x%06x", hex(source), hex(source));
  return std::string(".fsjson-restore-") + suffix;
}
