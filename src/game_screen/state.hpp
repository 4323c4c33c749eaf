#pragma once
// The shared state of screen reading: one-shot readings and screen watching
// each run one at a time, apart from each other.
#include <filesystem>
#include <mutex>
#include <optional>

#include "game_screen/launcher.hpp"
#include "kv3/base/clock.hpp"

namespace kv3::game_screen {

// One-shot readings. The mutex is held only for a few field reads and
// writes, never while a dialog or the reader runs.
struct State {
  std::mutex mutex;
  std::optional<Clock::Steady::time_point> last_started;  // the last reading let through
  bool running = false;                                    // between its checks and its end
  // The reader program (tests set a fake before the first reading).
  std::filesystem::path reader = installed_reader();
};

// Screen watching: the same shape, one sample at a time.
struct WatchState {
  std::mutex mutex;
  std::optional<Clock::Steady::time_point> last_started;  // the last sample let through
  bool busy = false;                                       // between its checks and its end
  std::filesystem::path reader = installed_reader();
};

}  // namespace kv3::game_screen
