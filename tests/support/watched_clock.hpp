#pragma once
// A manual clock that also tells when its waiters have looked at the time it
// was moved to, so a test can check that a wait was not due yet without
// waiting for a fixed time.
#include <cstdint>
#include <mutex>
#include <set>

#include "kv3/base/clock.hpp"

namespace kv3::test {

class WatchedClock : public ManualClock {
 public:
  bool wait_until(Steady::time_point deadline, const std::function<bool()>& wake) override {
    uint64_t seen = kNone;
    {
      std::lock_guard lock(mutex_);
      deadlines_.insert(deadline);
    }
    // Runs whenever the waiter looks at the clock, before it compares the time.
    const bool woken = ManualClock::wait_until(deadline, [&] {
      look(seen);
      return wake();
    });
    std::lock_guard lock(mutex_);
    deadlines_.erase(deadlines_.find(deadline));
    return woken;
  }

  // How many threads wait for exactly `deadline`: tells one wait from the
  // others the program runs on the same clock.
  int waiting_until(Steady::time_point deadline) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(deadlines_.count(deadline));
  }

  // Moves the clock; the threads waiting then must look at the new time
  // before wait_until_seen() returns.
  void advance(Steady::duration d) {
    ManualClock::advance(d);
    const int waiting = waiters();
    {
      std::lock_guard lock(mutex_);
      ++moves_;
      unseen_ = waiting;
    }
    notify();  // a waiter that looked in between looks again
  }

  // Blocks (real time, up to `limit`) until every thread that waited when the
  // clock last moved has looked at the new time: one still waiting then was not due.
  bool wait_until_seen(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return seen_all_.wait_for(lock, limit, [&] { return unseen_ <= 0; });
  }

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};

  void look(uint64_t& seen) {
    std::lock_guard lock(mutex_);
    if (seen != kNone && seen != moves_ && --unseen_ <= 0) seen_all_.notify_all();
    seen = moves_;
  }

  std::mutex mutex_;
  std::condition_variable seen_all_;
  uint64_t moves_ = 0;
  int unseen_ = 0;
  std::multiset<Steady::time_point> deadlines_;
};

}  // namespace kv3::test
