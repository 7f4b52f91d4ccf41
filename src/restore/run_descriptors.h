#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The descriptors a run needs, counted before it opens or makes anything, so
// that it never stops part way for want of one it could have been refused
// at the start for.

struct FreeDescriptors {
  std::size_t count = 0;
  int error = 0;  // why the next one could not be had, when count < most
};

// Counts the descriptors that can still be opened, up to `most`, by taking
// them (each the lowest free number, as any open would) and handing them
// back.
FreeDescriptors free_descriptors(std::size_t most);

// The line that refuses a run for want of descriptors: `free` of them when
// it needs `needed`.
std::string too_few_descriptors(const FreeDescriptors& free, std::size_t needed);

// What a run opens besides the three standard descriptors and any others
// open when it starts: the destination's directory, the document when it is
// named rather than standard input, the descriptor signals are watched on,
// the one that wakes the thread reading ahead, the staging directory, and two
// levels of the tree (a directory and the entry made in it), which is also
// what removing a partial tree at any depth takes. More free keep more
// levels open at once.
std::size_t descriptors_for_run(bool document_named);

// Opens /dev/null on any standard descriptor that is closed, so that nothing
// the run opens takes its number (a message meant for standard error never
// goes anywhere else), then counts what is free. The line that refuses the
// run, or nothing.
std::optional<std::string> refuse_for_descriptors(bool document_named);
