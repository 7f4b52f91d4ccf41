#pragma once

#include <pthread.h>

#include <cstddef>
#include <vector>

// The system layer: what every program asks of Linux and the CPU, each in
// one place, with no knowledge of trees or documents. Threads started one
// way, with a stack of their own size (here); the CPUs the process may run
// on (system/cpu_count.h); the widest instructions the CPU has
// (system/cpu_level.h); a moment's spinning before a thread sleeps
// (system/spin_wait.h); a descriptor table of a thread's own
// (system/descriptor_table.h); the one queue between threads
// (system/work_queue.h); invariants checked in debug builds
// (system/invariant.h); and the owner of one open descriptor
// (system/unique_fd.h).

// Threads with a stack of their own size rather than the stack limit's,
// which may be far smaller or far larger than they need.
struct WorkerThreads {
  std::vector<pthread_t> threads;
};

inline constexpr std::size_t kWorkerStack = std::size_t{512} << 10;

// Starts up to `count` threads running `body(argument)`; fewer when the
// system refuses more, so the caller's own thread may be the only one. How
// many were started.
std::size_t start_workers(WorkerThreads& workers, std::size_t count, void* (*body)(void*),
                          void* argument);
void join_workers(WorkerThreads& workers);

// The same for a body that takes its context by reference.
template <auto Body, typename Context>
std::size_t start_workers(WorkerThreads& workers, std::size_t count, Context& context) {
  return start_workers(
      workers, count,
      [](void* argument) -> void* {
        Body(*static_cast<Context*>(argument));
        return nullptr;
      },
      &context);
}

inline bool workers_running(const WorkerThreads& workers) { return !workers.threads.empty(); }
