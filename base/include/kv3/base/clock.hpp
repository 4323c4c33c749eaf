#pragma once
// Every time and timeout in the program comes from a Clock, so tests drive
// time by hand and never sleep for real.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kv3 {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  virtual ~Clock() = default;

  virtual Steady::time_point now() const = 0;       // monotonic
  virtual Wall::time_point wall_now() const = 0;    // calendar time
  // Blocks until `deadline` or until `wake()` returns true (checked whenever the
  // clock or the caller's condition changes; `notify()` re-checks). Returns
  // true when woken by the condition, false on the deadline.
  virtual bool wait_until(Steady::time_point deadline, const std::function<bool()>& wake) = 0;
  // Re-check the conditions of every waiter (call after changing what they test).
  virtual void notify() = 0;

  bool sleep_for(Steady::duration d) { return wait_until(now() + d, [] { return false; }); }
};

// The real clock.
std::shared_ptr<Clock> system_clock();

// A clock moved by hand; waiters wake when `advance` passes their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Wall::time_point wall_start = Wall::time_point(std::chrono::seconds(1'700'000'000)));
  Steady::time_point now() const override;
  Wall::time_point wall_now() const override;
  bool wait_until(Steady::time_point deadline, const std::function<bool()>& wake) override;
  void notify() override;
  void advance(Steady::duration d);
  // Number of threads currently blocked in wait_until (lets tests wait for a waiter).
  int waiters() const;
  // Blocks the caller (in real time, up to `limit`) until at least n threads wait.
  bool wait_for_waiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Steady::duration offset_{};
  Wall::time_point wall_start_;
  int waiters_ = 0;
};

}  // namespace kv3
