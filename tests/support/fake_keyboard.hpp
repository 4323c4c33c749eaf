#pragma once
// A keyboard whose held keys the test sets; it counts the questions asked.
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
  // Runs `act` once, on the asking thread, right after the next key is read.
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
    bool is_down(uint8_t key) override {
      ++owner.queries_;
      std::function<void()> after;
      bool down = false;
      {
        std::lock_guard lock(owner.mutex_);
        down = owner.down_.count(key) != 0;
        after = std::exchange(owner.after_next_, nullptr);
      }
      if (after) after();
      return down;
    }
    FakeKeyboard& owner;
  };
  std::mutex mutex_;
  std::set<uint8_t> down_;
  std::function<void()> after_next_;
  std::atomic<int> queries_{0};
};

}  // namespace kv3::test
