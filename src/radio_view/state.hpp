#pragma once
#include <atomic>

namespace kv3::radio_view {

// One sheet opening at a time in the whole program: taken without waiting,
// held until the opening replies.
struct State {
  std::atomic<bool> opening{false};
};

}  // namespace kv3::radio_view
