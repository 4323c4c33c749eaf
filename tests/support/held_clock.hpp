#pragma once
// A clock that stands still while held, moved only by `advance`, and runs on
// in real time once let go, from the time it stood at. A wait begun on it
// while held ends when it is let go, after what is left of its duration; one
// that reads the time late, after it was let go, ends as on the real clock.
// (A manual clock that is set aside instead keeps such a late waiter forever.)
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "kv3/base/clock.hpp"

namespace kv3::test {

class HeldClock : public Clock {
 public:
  Steady::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_locked();
  }
  Wall::time_point wall_now() const override { return Wall::now(); }
  bool wait_until(Steady::time_point deadline, const std::function<bool()>& wake) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (wake()) return true;
      if (now_locked() >= deadline) return false;
      if (held_) changed_.wait(lock);
      else changed_.wait_until(lock, deadline - ahead_);
    }
  }
  void notify() override {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
  // While held: moves the time on by `d`.
  void advance(Steady::duration d) {
    {
      std::lock_guard lock(mutex_);
      held_at_ += d;
    }
    changed_.notify_all();
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      ahead_ = std::max(Steady::duration::zero(), held_at_ - Steady::now());
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  Steady::time_point now_locked() const { return held_ ? held_at_ : Steady::now() + ahead_; }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  Steady::time_point held_at_ = Steady::now();
  Steady::duration ahead_{};  // how far the time runs ahead of the real clock once let go
};

}  // namespace kv3::test
