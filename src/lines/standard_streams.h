#pragma once

#include <array>

// Which of standard input, output and error were closed when the program
// started. Each closed one is then held by /dev/null, so that no descriptor
// the program opens (the document, a spool, a thread's) takes its number:
// lines would otherwise go into a spool, or the document be read from one.
struct StandardStreams {
  std::array<bool, 3> closed{};
};

StandardStreams hold_standard_streams();
