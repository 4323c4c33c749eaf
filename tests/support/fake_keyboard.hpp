#pragma once
// A keyboard whose held keys the test sets; it counts the readings taken.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/keyboard_state.hpp"

namespace kv3::test {

class FakeKeyboard {
 public:
  void hold(std::set<uint8_t> keys) {
    std::lock_guard lock(mutex_);
    down_ = std::move(keys);
  }
  int queries() const { return queries_.load(); }
  // Runs `act` once, on the reading thread, right after the next reading.
  void after_next_query(std::function<void()> act) {
    std::lock_guard lock(mutex_);
    after_next_ = std::move(act);
  }

  // The factory a state takes: every keyboard it makes reads this one.
  platform::KeyboardStateFactory factory() {
    return [this] { return std::make_unique<View>(*this); };
  }

 private:
  struct View : platform::KeyboardState {
    explicit View(FakeKeyboard& k) : owner(k) {}
    platform::HeldKeys read() override {
      ++owner.queries_;
      std::function<void()> after;
      platform::HeldKeys held;
      {
        std::lock_guard lock(owner.mutex_);
        for (uint8_t key : owner.down_) held.hold(key);
        after = std::exchange(owner.after_next_, nullptr);
      }
      if (after) after();
      return held;
    }
    FakeKeyboard& owner;
  };
  std::mutex mutex_;
  std::set<uint8_t> down_;
  std::function<void()> after_next_;
  std::atomic<int> queries_{0};
};

}  // namespace kv3::test
