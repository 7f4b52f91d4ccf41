#include "system/threads.h"

std::size_t start_workers(WorkerThreads& workers, std::size_t count, void* (*body)(void*),
                          void* argument) {
  // Room for every thread first: a vector that grew once some had started
  // would leave them running when its allocation failed.
  workers.threads.reserve(workers.threads.size() + count);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return 0;
  (void)::pthread_attr_setstacksize(&attributes, kWorkerStack);
  std::size_t started = 0;
  for (; started < count; ++started) {
    pthread_t thread{};
    if (::pthread_create(&thread, &attributes, body, argument) != 0) break;
    workers.threads.push_back(thread);
  }
  ::pthread_attr_destroy(&attributes);
  return started;
}

void join_workers(WorkerThreads& workers) {
  for (pthread_t thread : workers.threads) ::pthread_join(thread, nullptr);
  workers.threads.clear();
}
