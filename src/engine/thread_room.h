#pragma once

#include <cstddef>

#include "content/file_digest.h"
#include "system/threads.h"

// What each thread beyond the first adds to the address space for the rest
// of the run: its stack, which stays mapped once the thread ends (the C
// library keeps it for the next one), and a digest reader of its own.
inline constexpr std::size_t kThreadBytes = kWorkerStack + kDigestReaderBytes;

// The threads beyond the first may take this share of the room left.
inline constexpr std::size_t kThreadsShare = 8;

// `threads`, or under a limit on the address space (ulimit -v) as many as
// keep what the threads beyond the first add within a kThreadsShare-th of
// the room the process has left now, at least 1. The rest of the run takes
// the same on any number of threads, so a limit too tight for the threads
// runs on one and gives what one CPU would.
std::size_t threads_in_room(std::size_t threads);
