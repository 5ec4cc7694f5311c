#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace corlumo;

TEST(Runtime, BlockingJobGivesItsResult) {
  auto fut = runtime::spawn_blocking([] { return 6 * 7; });
  EXPECT_EQ(fut.get(), 42);
}

// More tasks than resident workers, each waiting for a task started after it:
// a fixed pool would deadlock here.
TEST(Runtime, TasksWaitingForLaterTasksOfTheSamePoolComplete) {
  constexpr int kTasks = 64;
  std::promise<void> gates[kTasks];
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn([&, i] {
      if (i + 1 < kTasks) gates[i + 1].get_future().wait();
      gates[i].set_value();
      ++done;
    });
  }
  auto last = gates[0].get_future();
  ASSERT_EQ(last.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  while (done.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Runtime, WorkerAwaitingBlockingJobDoesNotStall) {
  std::promise<int> result;
  runtime::spawn([&] { result.set_value(runtime::spawn_blocking([] { return 1; }).get() + 1); });
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 2);
}
