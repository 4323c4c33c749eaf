/*
 * Flips a window's full-screen state, then sleeps until a change is counted and reads the state
 * again, until it matches or the deadline passes.
 */
#include "lib/fullscreen.hpp"

namespace kv3::lib {

Status toggle_fullscreen(host::App& app, host::Window& window, const FullscreenTexts& texts,
                         std::optional<Clock::Steady::time_point> asked_at) {
  auto failed = [](std::string_view text) { return fail(std::string(text)); };
  auto clock = app.clock();
  // Time spent queued counts: a call asked for 1.5 s ago has 0.5 s left.
  const auto deadline = asked_at.value_or(clock->now()) + kFullscreenLimit;
  if (clock->now() >= deadline) return failed(texts.unchanged);
  auto state = window.is_fullscreen();
  if (!state) return failed(texts.unknown);
  const bool wanted = !*state;
  // Counted before each reading of the state: a change after it ends the wait.
  uint64_t seen = window.changes();
  if (!window.set_fullscreen(wanted)) return failed(texts.unchanged);
  host::TaskWait waiting;
  for (;;) {
    state = window.is_fullscreen();
    if (!state) return failed(texts.unknown);
    if (*state == wanted) return {};
    // A counted change need not be the wanted one, so waking only leads to another reading.
    if (!clock->wait_until(deadline, [&] { return window.changes() != seen; })) return failed(texts.unchanged);
    seen = window.changes();
  }
}

}  // namespace kv3::lib
