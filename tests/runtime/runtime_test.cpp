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
  // The promise is the task's own: the test may be over before set_value has
  // returned on the worker.
  auto result = std::make_shared<std::promise<int>>();
  auto fut = result->get_future();
  runtime::spawn([result] { result->set_value(runtime::spawn_blocking([] { return 1; }).get() + 1); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 2);
}

namespace {

// Runs `body` in a child process under an ordinary user (root passes the
// thread limit). `body` gets the process limit as the child found it and
// answers the child's exit status, 0 when all went well; so does this.
template <class Body>
int in_child_without_root(Body body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    rlimit old{};
    if (::getrlimit(RLIMIT_NPROC, &old) != 0) ::_exit(3);
    ::_exit(body(old));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Lets the calling process start no more threads.
bool forbid_threads(const rlimit& old) {
  rlimit none = old;
  none.rlim_cur = 0;
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace

// A pool that once could not start a thread starts threads again later: the
// failed start takes its job back out and gives its place back.
TEST(Runtime, PoolRecoversFromAThreadThatCouldNotStart) {
  EXPECT_EQ(in_child_without_root([](const rlimit& old) {
              runtime::ThreadPool pool("test-pool", 0, 1);
              if (!forbid_threads(old)) return 4;
              std::atomic<bool> ran_refused{false};
              bool refused = false;
              try {
                pool.submit([&] { ran_refused = true; });
              } catch (const std::exception&) {
                refused = true;
              }
              // The form that does not throw names the reason instead.
              if (pool.try_submit([&] { ran_refused = true; }) != EAGAIN) return 9;
              if (::setrlimit(RLIMIT_NPROC, &old) != 0) return 5;
              if (!refused) return 6;
              auto ran = std::make_shared<std::promise<void>>();
              auto ran_now = ran->get_future();
              pool.submit([ran] { ran->set_value(); });
              if (ran_now.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 7;
              return ran_refused ? 8 : 0;
            }),
            0);
}

// A pool that has a thread but may start no more queues the jobs for the
// threads it has, and runs them in the order in which they came, instead of
// refusing them. The process may start no thread from the moment the pool
// has started its resident one, so the pool has that one thread, whether or
// not it had reached its wait when the first job came. What the jobs share
// lives as long as the last job that holds it, not on this stack.
TEST(Runtime, PoolThatCannotGrowQueuesForItsThreads) {
  EXPECT_EQ(in_child_without_root([](const rlimit& old) {
              constexpr int kJobs = 3;
              struct Shared {
                std::promise<void> gate;
                std::shared_future<void> open = gate.get_future().share();
                std::promise<void> holding;
                std::atomic<int> next{0};
                std::atomic<bool> in_order{true};
                std::promise<void> all_ran;
              };
              auto shared = std::make_shared<Shared>();
              auto holding = shared->holding.get_future();
              auto all_ran = shared->all_ran.get_future();
              runtime::ThreadPool pool("test-pool", 1, 4);
              if (!forbid_threads(old)) return 5;
              if (pool.try_submit([shared] {
                    shared->holding.set_value();
                    shared->open.wait();
                  }) != 0)
                return 9;
              if (holding.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 4;
              for (int i = 0; i < kJobs; ++i) {
                if (pool.try_submit([shared, i] {
                      if (shared->next.fetch_add(1) != i) shared->in_order = false;
                      if (i + 1 == kJobs) shared->all_ran.set_value();
                    }) != 0)
                  return 6;
              }
              shared->gate.set_value();
              if (all_ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 7;
              return shared->in_order ? 0 : 8;
            }),
            0);
}
