#pragma once
// The program's clock held still while it lives and moved by hand, so that no
// wait of the program runs out on a loaded machine and a test never sleeps.
// When it ends the clock runs on in real time from the time it stood at: a
// wait begun on it ends after what is left of its duration, also one that
// reads the time only after the end (a hand-moved clock set aside would keep
// that one waiting forever).
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/app.hpp"
#include "kv3/base/clock.hpp"

namespace kv3::test {

// Stands still while held, moved only by `advance`; runs on in real time once let go.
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

class HandClock {
 public:
  explicit HandClock(host::App& app) : app_(app), before_(app.clock()) { app.set_clock(clock_); }
  ~HandClock() {
    app_.set_clock(before_);
    clock_->let_go();
  }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  HeldClock& clock() { return *clock_; }

 private:
  host::App& app_;
  std::shared_ptr<Clock> before_;
  std::shared_ptr<HeldClock> clock_ = std::make_shared<HeldClock>();
};

}  // namespace kv3::test
