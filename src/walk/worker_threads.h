#pragma once

#include <pthread.h>

#include <cstddef>
#include <vector>

// Threads with a stack of their own size rather than the stack limit's,
// which may be far smaller or far larger than they need.
struct WorkerThreads {
  std::vector<pthread_t> threads;
};

inline constexpr std::size_t kWorkerStack = std::size_t{512} << 10;

// Starts up to `count` threads running `body(argument)`; fewer when the
// system refuses more, so the caller's own thread may be the only one.
void start_workers(WorkerThreads& workers, std::size_t count, void* (*body)(void*), void* argument);
void join_workers(WorkerThreads& workers);
