#pragma once
// A value behind its own mutex. A holder that leaves by an exception marks the
// value unusable ("poisoned"): later holders see `poisoned()` and decide.
#include <exception>
#include <mutex>
#include <utility>

namespace kv3 {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  class Lock {
   public:
    Lock(Guarded& g) : guard_(g.mutex_), owner_(g), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }
    bool poisoned() const { return owner_.poisoned_; }

   private:
    std::unique_lock<std::mutex> guard_;
    Guarded& owner_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

  // Runs f(value) under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    Lock l(*this);
    return std::forward<F>(f)(*l);
  }

  // Copy of the value under the lock.
  T snapshot() {
    Lock l(*this);
    return *l;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace kv3
