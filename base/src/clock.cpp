#include "kv3/base/clock.hpp"

#include <thread>

namespace kv3 {
namespace {

class SystemClock : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  bool wait_until(Steady::time_point deadline, const std::function<bool()>& wake) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, wake);
  }
  void notify() override {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(Wall::time_point wall_start) : wall_start_(wall_start) {}

Clock::Steady::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return Steady::time_point(offset_);
}

Clock::Wall::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<Wall::duration>(offset_);
}

bool ManualClock::wait_until(Steady::time_point deadline, const std::function<bool()>& wake) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  changed_.notify_all();
  bool woken = false;
  changed_.wait(lock, [&] {
    if (wake()) return woken = true;
    return Steady::time_point(offset_) >= deadline;
  });
  --waiters_;
  return woken;
}

void ManualClock::notify() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void ManualClock::advance(Steady::duration d) {
  {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }
  changed_.notify_all();
}

int ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool ManualClock::wait_for_waiters(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_ >= n; });
}

}  // namespace kv3
