#pragma once
// The task runtime of every backend: worker pools over std::thread.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/tasks.hpp"

namespace host {

// A pool of worker threads that keeps `running` threads at work. A thread
// waiting inside a TaskWait does not count: the pool starts another in its
// place when work is queued, up to `bound` threads in all. With `grow` set,
// a new thread starts whenever every thread is busy. Threads above the first
// `running` leave after a while without work.
class TaskPool {
 public:
  static constexpr int kDefaultBound = 512;

  TaskPool(std::string name, int running, bool grow, int bound = kDefaultBound)
      : shared_(std::make_shared<Shared>()) {
    shared_->name = std::move(name);
    shared_->running = running;
    shared_->grow = grow;
    shared_->bound = std::max(bound, running);
    shared_->self = shared_;
    std::lock_guard lock(shared_->mutex);
    for (int i = 0; i < running; ++i) start(shared_, true);
  }
  ~TaskPool() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The wake comes after the mutex is free, so that the woken thread (on a
  // busy core: at once) does not first block on it.
  void submit(std::function<void()> work) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->queue.push_back(std::move(work));
      shared_->add_thread_if_short();
    }
    shared_->wake.notify_one();
  }

 private:
  struct Shared : WaitListener {
    std::string name;
    int running = 0, bound = 0;
    bool grow = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int threads = 0, idle = 0, waiting = 0;
    bool stopping = false;
    std::weak_ptr<Shared> self;

    // Under the mutex: starts a thread when queued work finds no idle one and
    // fewer than `running` threads are at work (or the pool grows freely).
    void add_thread_if_short() {
      if (stopping || idle >= static_cast<int>(queue.size()) || threads >= bound) return;
      if (grow || threads - waiting < running) start(self.lock(), false);
    }
    void begin_wait() override {
      std::lock_guard lock(mutex);
      ++waiting;
      add_thread_if_short();
    }
    void end_wait() override {
      std::lock_guard lock(mutex);
      --waiting;
    }
  };

  // Under the mutex.
  static void start(const std::shared_ptr<Shared>& s, bool permanent) {
    ++s->threads;
    std::thread(worker, s, permanent).detach();
  }

  // Workers hold the shared queue, not the pool: the process ends through
  // exit() once the loop is done, and a worker may outlive the pool object.
  static void worker(std::shared_ptr<Shared> s, bool permanent) {
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
    current_pool = s.get();
    std::unique_lock lock(s->mutex);
    for (;;) {
      ++s->idle;
      bool woke = s->wake.wait_for(lock, std::chrono::seconds(30), [&] { return s->stopping || !s->queue.empty(); });
      --s->idle;
      if (s->stopping || (!woke && !permanent)) break;
      if (!woke) continue;
      auto work = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
    --s->threads;
  }

  std::shared_ptr<Shared> shared_;
};

// The command-task pool (`running` threads at work) and the blocking pool.
class PoolTasks : public Tasks {
 public:
  static int default_running() {
    return static_cast<int>(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  }
  explicit PoolTasks(int running = default_running())
      : async_("kv3-async", running, false), blocking_("kv3-blocking", 0, true) {}
  void spawn(std::function<void()> work) override { async_.submit(std::move(work)); }
  void spawn_blocking(std::function<void()> work) override { blocking_.submit(std::move(work)); }

 private:
  TaskPool async_;
  TaskPool blocking_;
};

}  // namespace host
