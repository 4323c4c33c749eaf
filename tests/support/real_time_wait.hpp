#pragma once
// A wait on a condition for a test whose own thread runs no main loop (the
// program runs in a child process, or only the X server answers).
#include <chrono>
#include <functional>
#include <thread>

namespace kv3::test {

// Checks `condition` every `pause` until it holds or `limit` has passed.
// Counted by the clock, not by tries: on a loaded machine one check (a
// window's picture, a command) can take far longer than the pause.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
  } while (std::chrono::steady_clock::now() < deadline);
  return condition();
}

}  // namespace kv3::test
