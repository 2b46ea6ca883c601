// The handler thread pool: jobs behind a blocking one still run, and queued jobs run before the end.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tarnwick::http::detail {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, JobsBehindBlockingOnesStillRun) {
  WorkerPool pool(3, 1);  // one thread kept awake: the others must be woken when it blocks
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> second_ran, third_ran;
  pool.Post([released] { released.wait(); });
  pool.Post([released, &second_ran] {
    second_ran.set_value();
    released.wait();  // blocks a second thread too
  });
  pool.Post([&third_ran] { third_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

TEST(WorkerPoolTest, QueuedJobsRunBeforeThePoolEnds) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, 1);
    for (int i = 0; i < 1000; ++i) pool.Post([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
}  // namespace tarnwick::http::detail
