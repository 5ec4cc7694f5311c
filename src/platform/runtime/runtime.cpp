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

}  // namespace

ThreadPool::ThreadPool(const char* name, std::size_t resident, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->resident = resident;
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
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
  bool start_thread = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    id = s.next_id++;
    s.queue.push_back({id, std::move(job)});
    // Start a thread unless an idle one will pick the job up.
    if (s.idle < s.queue.size() && s.threads < s.max_threads) {
      ++s.threads;
      start_thread = true;
    }
  }
  if (!start_thread) {
    s.cv.notify_one();
    return 0;
  }
  std::thread t;
  int failure = 0;
  try {
    t = std::thread(worker_loop, state_);
  } catch (const std::system_error& e) {
    failure = e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (...) {
    failure = ENOMEM;
  }
  if (failure != 0) {
    // No thread could be started: give its place back, so that the pool
    // starts threads again later, and take the job back out unless a
    // running thread has picked it up already.
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lock(s.mu);
    --s.threads;
    auto it = std::find_if(s.queue.begin(), s.queue.end(), [id](const State::Job& j) { return j.id == id; });
    if (it == s.queue.end()) return 0;
    dropped = std::move(it->run);
    s.queue.erase(it);
    return failure;
  }
  pthread_setname_np(t.native_handle(), s.name.substr(0, 15).c_str());
  t.detach();
  return 0;
}

void ThreadPool::submit(std::function<void()> job) {
  if (int e = try_submit(std::move(job))) throw std::system_error(e, std::generic_category(), "thread start");
}

ThreadPool& workers() {
  static auto* pool = new ThreadPool(
      "corlumo-worker", std::max(2u, std::thread::hardware_concurrency()), 256);
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("corlumo-blocking", 0, 512);
  return *pool;
}

}  // namespace corlumo::runtime
