#pragma once
#include <functional>

namespace host {

// The async task runtime: `spawn` runs command tasks on a pool of a fixed
// number of running threads; `spawn_blocking` runs work that waits (files,
// dialogs, network, child processes) on a pool that grows as needed.
class Tasks {
 public:
  virtual ~Tasks() = default;
  virtual void spawn(std::function<void()> work) = 0;
  virtual void spawn_blocking(std::function<void()> work) = 0;
};

// What a pool thread tells its pool while it waits on something outside the
// program's control.
class WaitListener {
 public:
  virtual ~WaitListener() = default;
  virtual void begin_wait() = 0;
  virtual void end_wait() = 0;
};

// The pool the calling thread works for; none outside a pool.
inline thread_local WaitListener* current_pool = nullptr;

// Marks, for its lifetime, the calling thread as waiting for a person, a
// dialog, the browser, a child process or another thread's work. The task
// pool then lets another thread run in its place, so no command's answer
// waits behind another command's wait. Harmless on any other thread.
class TaskWait {
 public:
  TaskWait() : pool_(current_pool) {
    if (pool_) pool_->begin_wait();
  }
  ~TaskWait() {
    if (pool_) pool_->end_wait();
  }
  TaskWait(const TaskWait&) = delete;
  TaskWait& operator=(const TaskWait&) = delete;

 private:
  WaitListener* pool_;
};

}  // namespace host
