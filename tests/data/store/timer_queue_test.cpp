#include "data/store/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnwick::data::store {
namespace {

using namespace std::chrono_literals;

// Waits (without asserting a duration) until `done` holds or a generous limit passes.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(TimerQueueTest, FiresOnceOnItsOwnThreadAndReportsWhetherItWasPending) {
  TimerQueue queue;
  std::atomic<int> fired{0};
  std::atomic<std::thread::id> where;
  auto timer = queue.NewTimer([&] {
    where = std::this_thread::get_id();
    ++fired;
  });
  EXPECT_FALSE(timer->Pending());
  EXPECT_FALSE(timer->Reset(1ms));  // never armed before
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  EXPECT_NE(where.load(), std::this_thread::get_id());
  EXPECT_FALSE(timer->Pending());
  EXPECT_FALSE(timer->Reset(1h));  // had fired
  EXPECT_TRUE(timer->Reset(1h));   // still pending
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 1);
}

TEST(TimerQueueTest, ReArmingMovesTheDeadlineBothWays) {
  TimerQueue queue;
  std::atomic<int> fired{0};
  auto timer = queue.NewTimer([&] { ++fired; });
  timer->Reset(1h);
  EXPECT_TRUE(timer->Reset(1ms));  // earlier than the queued entry
  ASSERT_TRUE(eventually([&] { return fired == 1; }));

  // Kept re-armed far ahead, it never fires while a short-lived one beside it does.
  auto quick = queue.NewTimer([&] { fired += 10; });
  timer->Reset(1h);
  quick->Reset(2ms);
  ASSERT_TRUE(eventually([&] { return fired == 11; }));
  EXPECT_TRUE(timer->Pending());
}

TEST(TimerQueueTest, ConcurrentResetsNeverLoseOrDoubleAFiring) {
  TimerQueue queue;
  std::atomic<int> fired{0};
  auto timer = queue.NewTimer([&] { ++fired; });
  std::atomic<int> rearmedAfterFiring{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!timer->Reset(std::chrono::microseconds(i % 50))) ++rearmedAfterFiring;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every arming of an idle timer fires exactly once.
  ASSERT_TRUE(eventually([&] { return !timer->Pending() && fired == rearmedAfterFiring; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, rearmedAfterFiring);
}

}  // namespace
}  // namespace tarnwick::data::store
