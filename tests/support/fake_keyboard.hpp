#pragma once
// A keyboard whose held keys the test sets; it counts the questions asked.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "platform/keyboard_state.hpp"

namespace kv3::test {

class FakeKeyboard {
 public:
  void hold(std::set<uint8_t> keys) {
    std::lock_guard lock(mutex_);
    down_ = std::move(keys);
  }
  int queries() const { return queries_.load(); }

  // The factory a state takes: every keyboard it makes reads this one.
  platform::KeyboardStateFactory factory() {
    return [this] { return std::make_unique<View>(*this); };
  }

 private:
  struct View : platform::KeyboardState {
    explicit View(FakeKeyboard& k) : owner(k) {}
    bool is_down(uint8_t key) override {
      ++owner.queries_;
      std::lock_guard lock(owner.mutex_);
      return owner.down_.count(key) != 0;
    }
    FakeKeyboard& owner;
  };
  std::mutex mutex_;
  std::set<uint8_t> down_;
  std::atomic<int> queries_{0};
};

}  // namespace kv3::test
