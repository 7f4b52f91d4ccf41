/*
 * Tests a name against one rule after another, so a name that breaks several is refused for the
 * first.
 */
#include "reading/entry_name.h"

#include "json/message_quote.h"

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "expected a non-empty name";
  if (name == "." || name == "..") {
    return "expected a name other than \".\" and \"..\", found " + quote_for_message(name);
  }
  if (name.find('/') != std::string_view::npos) {
    return "expected a name without \"/\", found " + quote_for_message(name);
  }
  if (name.find('\0') != std::string_view::npos) {
    return "expected a name without NUL bytes, found " + quote_for_message(name);
  }
  return std::nullopt;
}
