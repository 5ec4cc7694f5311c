#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// A pool that once could not start a thread starts threads again later: the
// failed start takes its job back out and gives its place back.
TEST(Runtime, PoolRecoversFromAThreadThatCouldNotStart) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root passes the thread limit: drop to an ordinary user first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    rlimit old{};
    if (::getrlimit(RLIMIT_NPROC, &old) != 0) ::_exit(3);
    runtime::ThreadPool pool("test-pool", 0, 1);
    rlimit none = old;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(4);
    std::atomic<bool> ran_refused{false};
    bool refused = false;
    try {
      pool.submit([&] { ran_refused = true; });
    } catch (const std::exception&) {
      refused = true;
    }
    // The form that does not throw names the reason instead.
    if (pool.try_submit([&] { ran_refused = true; }) != EAGAIN) ::_exit(9);
    if (::setrlimit(RLIMIT_NPROC, &old) != 0) ::_exit(5);
    if (!refused) ::_exit(6);
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    if (ran.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ::_exit(7);
    ::_exit(ran_refused ? 8 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
