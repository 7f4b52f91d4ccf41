#pragma once

#include <cstdio>
#include <cstdlib>

// FSJSON_ASSERT(condition): an invariant of the program itself, not of its
// input. Checked in debug and sanitizer builds (where FSJSON_ASSERTIONS is
// defined, or NDEBUG is not), where a broken one stops the run at once with
// the place it broke; compiled out of release builds. Never for what a user
// can cause: those get a message and a status.
#if defined(FSJSON_ASSERTIONS) || !defined(NDEBUG)
#define FSJSON_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : fsjson_invariant_broken(#condition, __FILE__, __LINE__))
#else
#define FSJSON_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif

[[noreturn]] inline void fsjson_invariant_broken(const char* condition, const char* file,
                                                 int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, condition);
  std::abort();
}
