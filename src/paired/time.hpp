#pragma once
// Unix seconds of the program's clock, as the pairing's deadlines use them.
#include <chrono>
#include <cstdint>

#include "kv3/base/clock.hpp"

namespace kv3::paired {

// A clock before 1970 reads as 0.
inline uint64_t unix_seconds(Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

inline bool clock_after_1970(Clock& clock) { return clock.wall_now().time_since_epoch().count() >= 0; }

}  // namespace kv3::paired
