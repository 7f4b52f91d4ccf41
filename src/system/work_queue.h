#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "system/invariant.h"

// The threads waiting in a queue, to put and to take.
struct QueueWaiters {
  std::size_t putters = 0;
  std::size_t takers = 0;
  friend bool operator==(const QueueWaiters&, const QueueWaiters&) = default;
};

// A bounded queue between threads: producers put items in, consumers take
// them out in the order they went in. A side waits only when it has to (the
// queue full, or empty), and is woken only when there is something for it:
// a put wakes one taker only if one is waiting, a take wakes one putter only
// if one is waiting. Closing it wakes everyone: puts then fail, and takes
// drain what is left before they report the end.
//
// The state is the queue's own; callers use the functions below.
template <typename Item>
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t capacity) : capacity_(capacity) { FSJSON_ASSERT(capacity > 0); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() = default;

  template <typename T>
  friend bool queue_put(WorkQueue<T>& queue, T item);
  template <typename T>
  friend std::optional<T> queue_take(WorkQueue<T>& queue);
  template <typename T>
  friend std::optional<T> queue_try_take(WorkQueue<T>& queue);
  template <typename T>
  friend std::optional<T> queue_take_front(WorkQueue<T>& queue, std::unique_lock<std::mutex>& lock);
  template <typename T>
  friend void queue_close(WorkQueue<T>& queue);
  template <typename T>
  friend std::size_t queue_size(WorkQueue<T>& queue);
  template <typename T>
  friend QueueWaiters queue_waiters(WorkQueue<T>& queue);

 private:
  std::mutex mutex_;
  std::condition_variable items_;  // takers wait here
  std::condition_variable room_;   // putters wait here
  std::deque<Item> queue_;
  std::size_t capacity_;
  std::size_t waiting_takers_ = 0;
  std::size_t waiting_putters_ = 0;
  bool closed_ = false;
};

// Under the queue's lock, held by `lock`: takes the front item, if any,
// and wakes a putter waiting for its room. The lock is let go.
template <typename T>
std::optional<T> queue_take_front(WorkQueue<T>& queue, std::unique_lock<std::mutex>& lock) {
  if (queue.queue_.empty()) return std::nullopt;
  std::optional<T> item(std::move(queue.queue_.front()));
  queue.queue_.pop_front();
  bool wake = queue.waiting_putters_ > 0;
  lock.unlock();
  if (wake) queue.room_.notify_one();
  return item;
}

// Puts `item` in, waiting while the queue is full. False, with the item
// dropped, once the queue is closed.
template <typename T>
bool queue_put(WorkQueue<T>& queue, T item) {
  std::unique_lock lock(queue.mutex_);
  while (!queue.closed_ && queue.queue_.size() >= queue.capacity_) {
    ++queue.waiting_putters_;
    queue.room_.wait(lock);
    --queue.waiting_putters_;
  }
  if (queue.closed_) return false;
  queue.queue_.push_back(std::move(item));
  FSJSON_ASSERT(queue.queue_.size() <= queue.capacity_);
  bool wake = queue.waiting_takers_ > 0;
  lock.unlock();
  if (wake) queue.items_.notify_one();
  return true;
}

// Takes the oldest item, waiting while there is none; nothing once the
// queue is closed and empty.
template <typename T>
std::optional<T> queue_take(WorkQueue<T>& queue) {
  std::unique_lock lock(queue.mutex_);
  while (!queue.closed_ && queue.queue_.empty()) {
    ++queue.waiting_takers_;
    queue.items_.wait(lock);
    --queue.waiting_takers_;
  }
  return queue_take_front(queue, lock);
}

// Takes the oldest item if there is one, without waiting.
template <typename T>
std::optional<T> queue_try_take(WorkQueue<T>& queue) {
  std::unique_lock lock(queue.mutex_);
  return queue_take_front(queue, lock);
}

// Refuses further puts and wakes every waiting side.
template <typename T>
void queue_close(WorkQueue<T>& queue) {
  {
    std::lock_guard lock(queue.mutex_);
    queue.closed_ = true;
  }
  queue.items_.notify_all();
  queue.room_.notify_all();
}

// The items in it now; by the time it is read another thread may have
// changed it.
template <typename T>
std::size_t queue_size(WorkQueue<T>& queue) {
  std::lock_guard lock(queue.mutex_);
  return queue.queue_.size();
}

// The threads waiting in it now; as queue_size, a moment's view. A test
// knows by it that a side is waiting, without sleeping on a guess.
template <typename T>
QueueWaiters queue_waiters(WorkQueue<T>& queue) {
  std::lock_guard lock(queue.mutex_);
  return {queue.waiting_putters_, queue.waiting_takers_};
}
