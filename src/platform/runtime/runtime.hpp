// The process's async runtime: a pool of workers for tasks, and a separate
// pool for blocking file work. Both are created on first use and live as long
// as the process.
//
// A pool never makes a submitted job wait for a free thread while it can grow:
// when every thread is busy it starts another one (up to a generous cap), so a
// job that waits for another job, even of the same pool, cannot deadlock it.
// At the cap, or when the process may start no more threads, the job is
// queued for the pool's threads, which take the jobs in the order in which
// they came: a job that waits only for jobs submitted before it still ends.
// The tasks hand what waits to the blocking pool, whose jobs wait only for
// files, the network and child processes. A pool starts
// its resident threads when it is made and keeps them; idle threads above
// that count end after a while. The blocking pool keeps one thread and is
// made before the workers, so that it has its thread even when the workers
// have taken every thread that the process may start.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace corlumo::runtime {

class ThreadPool {
 public:
  ThreadPool(const char* name, std::size_t resident, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`: 0 when it was taken, to run on a thread that was started
  // for it or, when none could be started, on one of the pool's threads once
  // it is free. Otherwise the pool has no thread and none could be started:
  // the job was dropped unrun, and the answer is the errno of the failed
  // start (EAGAIN when the process may start no more threads).
  [[nodiscard]] int try_submit(std::function<void()> job);
  // As try_submit, but a job that was not taken throws std::system_error.
  void submit(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

ThreadPool& workers();
ThreadPool& blocking_pool();

// Starts a task on the workers. The handle is dropped: nothing waits for it.
// A task that cannot start (the workers have no thread and none can start)
// throws std::system_error.
inline void spawn(std::function<void()> task) { workers().submit(std::move(task)); }
// Starts a task on the workers; 0, or the errno of why it could not start.
[[nodiscard]] inline int try_spawn(std::function<void()> task) { return workers().try_submit(std::move(task)); }

// Runs `f` on the blocking pool and gives its result as a future.
template <class F>
auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  blocking_pool().submit([task] { (*task)(); });
  return fut;
}

}  // namespace corlumo::runtime
