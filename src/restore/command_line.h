#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class Action : std::uint8_t { restore, help, version, usage_error };

struct CommandLine {
  Action action = Action::restore;
  bool owners = false;
  std::string document;     // a path, or "-" for standard input
  std::string destination;  // a path that must not exist yet
  std::string error;        // the message line for a usage error
};

// `fsjson-restore [--owners] DOCUMENT DEST`, `--help`, `--version`; "--"
// ends the options, and "-" alone is standard input, not an option.
CommandLine parse_command_line(int argc, const char* const* argv);

std::string_view help_text();
