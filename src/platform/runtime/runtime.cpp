#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace corlumo::runtime {

struct ThreadPool::State {
  std::string name;
  std::size_t resident = 0;
  std::size_t max_threads = 0;
  std::mutex mu;
  std::condition_variable cv;
  struct Job {
    std::uint64_t id;
    std::function<void()> run;
  };
  std::deque<Job> queue;
  std::uint64_t next_id = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(10);

void worker_loop(std::shared_ptr<ThreadPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    bool timed_out = !s->cv.wait_for(lock, kIdleTimeout, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->stopping && s->queue.empty()) break;
    if (timed_out) {
      if (s->threads > s->resident) break;
      continue;
    }
    auto job = std::move(s->queue.front().run);
    s->queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured outside the lock
    lock.lock();
  }
  --s->threads;
}

// Starts one more thread for the pool, whose count the caller has raised
// already: 0, or the errno of why it could not start.
int start_thread(const std::shared_ptr<ThreadPool::State>& s) {
  std::thread t;
  try {
    t = std::thread(worker_loop, s);
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (...) {
    return ENOMEM;
  }
  pthread_setname_np(t.native_handle(), s->name.substr(0, 15).c_str());
  t.detach();
  return 0;
}

}  // namespace

ThreadPool::ThreadPool(const char* name, std::size_t resident, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->resident = resident;
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
  // The resident threads start at once, as far as the process may start
  // them: a pool that has a thread queues its jobs when it cannot grow.
  for (std::size_t i = 0; i < std::min(resident, state_->max_threads); ++i) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->threads;
    }
    if (start_thread(state_) != 0) {
      std::lock_guard lock(state_->mu);
      --state_->threads;
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

int ThreadPool::try_submit(std::function<void()> job) {
  auto& s = *state_;
  bool grow = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    id = s.next_id++;
    s.queue.push_back({id, std::move(job)});
    // Start a thread unless an idle one will pick the job up.
    if (s.idle < s.queue.size() && s.threads < s.max_threads) {
      ++s.threads;
      grow = true;
    }
  }
  if (!grow) {
    s.cv.notify_one();
    return 0;
  }
  const int failure = start_thread(state_);
  if (failure != 0) {
    // No thread could be started: give its place back, so that the pool
    // starts threads again later. While the pool has a thread, the job stays
    // queued for it (an idle one is woken here), and the threads take the
    // jobs in the order in which they came. Only a pool without any thread
    // takes the job back out, unless a thread has picked it up already.
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lock(s.mu);
    --s.threads;
    auto it = std::find_if(s.queue.begin(), s.queue.end(), [id](const State::Job& j) { return j.id == id; });
    if (it == s.queue.end()) return 0;
    if (s.threads > 0) {
      s.cv.notify_one();
      return 0;
    }
    dropped = std::move(it->run);
    s.queue.erase(it);
    return failure;
  }
  return 0;
}

void ThreadPool::submit(std::function<void()> job) {
  if (int e = try_submit(std::move(job))) throw std::system_error(e, std::generic_category(), "thread start");
}

ThreadPool& workers() {
  // The blocking pool is made first, so that its resident thread exists even
  // when the workers later take every thread that the process may start:
  // the tasks then still have a thread for their blocking work.
  blocking_pool();
  static auto* pool = new ThreadPool(
      "corlumo-worker", std::max(2u, std::thread::hardware_concurrency()), 256);
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("corlumo-blocking", 1, 512);
  return *pool;
}

}  // namespace corlumo::runtime
