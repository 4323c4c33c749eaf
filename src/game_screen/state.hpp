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
  std::shared_ptr<RunningReaders> readers = std::make_shared<RunningReaders>();  // those running now
};

// Screen watching: the same shape, one sample at a time.
struct WatchState {
  std::mutex mutex;
  std::optional<Clock::Steady::time_point> last_started;  // the last sample let through
  bool busy = false;                                       // between its checks and its end
  std::filesystem::path reader = installed_reader();
  std::shared_ptr<RunningReaders> readers = std::make_shared<RunningReaders>();  // those running now
};

// The program is ending without tearing its state down: the readers still
// running are killed with what they started, so that no reading goes on
// after a quit; their output threads end quietly and nothing is waited for.
inline void end_readers_with_program(State& reading, WatchState& watching) {
  reading.readers->end_with_program();
  watching.readers->end_with_program();
}

}  // namespace kv3::game_screen
