#pragma once
// The program's clock moved by hand while it lives, so that no wait of the
// program runs out on a loaded machine and a test never sleeps; what still
// waits on it at the end is let go.
#include <chrono>
#include <memory>

#include "host/app.hpp"
#include "kv3/base/clock.hpp"

namespace kv3::test {

class HandClock {
 public:
  explicit HandClock(host::App& app) : app_(app), before_(app.clock()) { app.set_clock(clock_); }
  ~HandClock() {
    clock_->advance(std::chrono::hours(1));
    app_.set_clock(before_);
  }
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  ManualClock& clock() { return *clock_; }

 private:
  host::App& app_;
  std::shared_ptr<Clock> before_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace kv3::test
