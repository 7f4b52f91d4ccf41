// The bounded queue between threads: items leave in the order they came, a
// side waits exactly while it must and no longer, closing ends both sides,
// and many producers and consumers hand over every item exactly once.
#include "system/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Runs until queue_take returns nullopt, so the queue must be closed already or be closed later by
// another thread; otherwise the last take waits for ever. The loop tests whether the optional
// holds a value, not the value itself, so an item of 0 does not end it.
std::vector<int> drain(WorkQueue<int>& queue) {
  std::vector<int> items;
  while (std::optional<int> item = queue_take(queue)) items.push_back(*item);
  return items;
}

TEST(WorkQueue, ItemsLeaveInOrderAndCloseDrainsWhatIsLeft) {
  WorkQueue<int> queue(3);
  EXPECT_TRUE(queue_put(queue, 1));
  EXPECT_TRUE(queue_put(queue, 2));
  EXPECT_TRUE(queue_put(queue, 3));
  EXPECT_EQ(queue_size(queue), 3U);
  EXPECT_EQ(queue_take(queue), 1);
  // Fits only because the take above freed one of the three places; on a full queue this put would
  // block the test's single thread.
  EXPECT_TRUE(queue_put(queue, 4));
  EXPECT_EQ(queue_try_take(queue), 2);
  queue_close(queue);
  // Two items sit in three places here, so the refusal comes from the close and not from a lack of
  // room.
  EXPECT_FALSE(queue_put(queue, 5));
  EXPECT_EQ(drain(queue), (std::vector<int>{3, 4}));
  EXPECT_EQ(queue_try_take(queue), std::nullopt);
  EXPECT_EQ(queue_take(queue), std::nullopt);
}

enum class Release { take, put, close };

struct Blocked {
  std::string_view name;
  bool putting;             // a put on a full queue, or a take on an empty one
  Release release;          // what the test's thread does once the side waits
  // For a put, nullopt means it was refused.
  std::optional<int> item;  // what the waiting side put or took
  std::vector<int> taken;   // what the test's thread takes, to the end
};

TEST(WorkQueue, ASideWaitsUntilThereIsRoomOrAnItemOrTheEnd) {
  const std::vector<Blocked> cases = {
      {"a put on a full queue, until a take", true, Release::take, 3, {1, 2, 3}},
      {"a put on a full queue, until it is closed", true, Release::close, std::nullopt, {1, 2}},
      {"a take on an empty queue, until a put", false, Release::put, 7, {}},
      {"a take on an empty queue, until it is closed", false, Release::close, std::nullopt, {}},
  };
  for (const Blocked& test : cases) {
    SCOPED_TRACE(test.name);
    WorkQueue<int> queue(2);
    if (test.putting) {
      ASSERT_TRUE(queue_put(queue, 1));
      ASSERT_TRUE(queue_put(queue, 2));
    }
    std::optional<int> item;
    // Set last by the side and polled by the test's thread, hence atomic. The plain item is read
    // only after join, which orders the two accesses.
    std::atomic<bool> done = false;
    std::thread side([&] {
      if (!test.putting) {
        item = queue_take(queue);
      } else if (queue_put(queue, 3)) {
        item = 3;
      }
      done = true;
    });
    // The loop below ends when the side is counted as waiting, or when its call has returned.
    // Without the check of done, a call that failed to block would leave the loop spinning.
    QueueWaiters waiting = test.putting ? QueueWaiters{1, 0} : QueueWaiters{0, 1};
    while (!done && queue_waiters(queue) != waiting) std::this_thread::yield();
    if (done) {
      // Join before leaving the iteration, since destroying a joinable std::thread ends the
      // program.
      side.join();
      ADD_FAILURE() << "it did not wait";
      continue;
    }
    // Waiting, it has changed nothing.
    EXPECT_EQ(queue_size(queue), test.putting ? 2U : 0U);
    std::vector<int> taken;
    switch (test.release) {
      // Takes 1 from the full queue, which lets the waiting put add 3; the drain then yields 2 and
      // 3, giving {1, 2, 3}.
      case Release::take:
        taken.push_back(queue_take(queue).value_or(-1));
        break;
      case Release::put:
        EXPECT_TRUE(queue_put(queue, 7));
        break;
      case Release::close:
        queue_close(queue);
        break;
    }
    side.join();
    EXPECT_EQ(item, test.item);
    EXPECT_EQ(queue_waiters(queue), QueueWaiters{});
    // The drain needs a closed queue to end. In the close cases this is a second close, which must
    // do no harm.
    queue_close(queue);
    for (int left : drain(queue)) taken.push_back(left);
    EXPECT_EQ(taken, test.taken);
  }
}

struct Crowd {
  std::size_t producers;
  std::size_t consumers;
  std::size_t capacity;
  int items_each;
};

TEST(WorkQueue, ProducersAndConsumersHandOverEveryItemOnce) {
  const std::vector<Crowd> cases = {
      {1, 1, 1, 2000}, {4, 4, 2, 2000}, {8, 1, 1, 500}, {1, 8, 4, 4000}, {3, 5, 16, 2000},
  };
  for (const Crowd& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.producers << " producers, " << test.consumers
                                      << " consumers, room for " << test.capacity);
    WorkQueue<int> queue(test.capacity);
    std::vector<std::vector<int>> taken(test.consumers);
    std::vector<std::thread> consumers;
    consumers.reserve(test.consumers);
    // The outer vector has its full size before any thread starts, so these references stay valid,
    // and each consumer writes only its own element.
    for (std::vector<int>& mine : taken) {
      consumers.emplace_back([&queue, &mine] { mine = drain(queue); });
    }
    std::vector<std::thread> producers;
    producers.reserve(test.producers);
    for (std::size_t producer = 0; producer < test.producers; ++producer) {
      producers.emplace_back([&queue, &test, producer] {
        // Gives each producer its own range: with 2000 items each, producer 2 puts 4000 to 5999,
        // and dividing any of them by 2000 gives 2 again.
        int first = static_cast<int>(producer) * test.items_each;
        for (int item = first; item < first + test.items_each; ++item) {
          EXPECT_TRUE(queue_put(queue, item));
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    // Closing before the producers are joined could refuse their puts; joining the consumers
    // before closing would hang, as their drains end only on a closed queue.
    queue_close(queue);
    for (std::thread& consumer : consumers) consumer.join();
    std::vector<int> all;
    for (const std::vector<int>& mine : taken) {
      // Each producer's items reach any one consumer in the order they were put.
      std::vector<int> last(test.producers, -1);
      for (int item : mine) {
        std::size_t producer = static_cast<std::size_t>(item / test.items_each);
        // Starting from -1 lets item 0 pass, and the strict comparison also catches a repeat
        // within one consumer.
        EXPECT_GT(item, last[producer]);
        last[producer] = item;
      }
      all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    // The ranges join up without gaps, so four producers of 2000 must yield exactly 0 to 7999; a
    // lost or doubled item changes the length or a value.
    std::vector<int> expected(test.producers * static_cast<std::size_t>(test.items_each));
    for (std::size_t at = 0; at < expected.size(); ++at) expected[at] = static_cast<int>(at);
    EXPECT_EQ(all, expected);
  }
}

}  // namespace
