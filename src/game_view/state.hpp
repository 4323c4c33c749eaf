#pragma once
// The overlay's shared state. Each field has its own mutex and no routine
// holds two at once, nor any across a window operation or a script.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "host/app.hpp"
#include "kv3/base/clock.hpp"
#include "kv3/base/guarded.hpp"
#include "platform/keyboard_state.hpp"

namespace kv3::game_view {

// The copy of the shortcut the polling thread compares with the keyboard.
struct PollKeys {
  bool ctrl = false, alt = false, shift = false;
  uint8_t key = 0;  // virtual-key code (platform/keyboard_state.hpp)
  bool operator==(const PollKeys&) const = default;
};

// Two toggles closer than this are one press seen twice (the grab and the
// polling thread both hear it).
inline constexpr auto kToggleSpacing = std::chrono::milliseconds(350);

// The presses of the shortcut as the grab and the polling thread hear them.
// A press is named by how often the shortcut had been let go before it, so
// the second hearing of a press that already toggled changes nothing while
// no let-go is counted in between: a held shortcut, or a polling thread
// slowed by a busy machine, would otherwise toggle twice once the spacing
// has passed. The polling thread reads the count before the keyboard and
// notes a press only if no let-go came meanwhile (note_shortcut_down_since),
// so a keyboard read before a let-go never names a new press.
struct ShortcutPresses {
  bool held = false;
  uint64_t releases = 0;
  std::optional<uint64_t> toggled;  // the press the last toggle came from
  // The combination was held when it became the shortcut: no press until it
  // is let go, and the polling thread owes that let-go.
  bool held_when_registered = false;
};

struct State {
  // Without a keyboard every key reads as up (the polling thread then never fires).
  explicit State(platform::KeyboardStateFactory keyboard = {});
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Guarded<std::optional<host::Shortcut>> registered_shortcut;
  Guarded<std::optional<Clock::Steady::time_point>> last_toggle;
  Guarded<ShortcutPresses> presses;
  Guarded<std::optional<PollKeys>> poll_keys;
  Guarded<bool> locked;
  Guarded<bool> conflict;
  std::atomic<bool> poll_running{false};

  const platform::KeyboardStateFactory keyboard;

  // Ends every polling thread and waits for them (the process is ending, or a
  // test is done with its host).
  void stop_polling();

  // --- for the polling threads ---
  std::atomic<bool> stopping{false};
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  int live_threads = 0;
  std::shared_ptr<Clock> thread_clock;  // the clock the threads wait on
};

// A field's value, or none when an earlier holder failed while holding it.
template <class T>
std::optional<T> read_field(Guarded<T>& field) {
  auto lock = field.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}
template <class T>
bool write_field(Guarded<T>& field, T value) {
  auto lock = field.lock();
  if (lock.poisoned()) return false;
  *lock = std::move(value);
  return true;
}

// Whether every key of `keys` is held, no other modifier (Windows keys included).
bool combination_down(const platform::HeldKeys& held, const PollKeys& keys);

// How often the shortcut has been let go; any thread.
uint64_t shortcut_releases(State& state);
// Whether the combination was held when it became the shortcut and its
// let-go is still to come; any thread.
bool shortcut_held_when_registered(State& state);
// The shortcut is heard down (answers the press's name) or let go; any thread.
uint64_t note_shortcut_down(State& state);
void note_shortcut_up(State& state);
// The keyboard, read after `releases` was, shows the shortcut down: the
// press's name, or none when a let-go came meanwhile (the keyboard may have
// been read before it).
std::optional<uint64_t> note_shortcut_down_since(State& state, uint64_t releases);
// `keys` just became the shortcut: when they are held already, that press
// counts as one that toggled, so it toggles nothing until let go.
void note_held_when_registered(State& state, const PollKeys& keys);
// The shortcut is released or changed: a press under way ends unheard (its
// let-go may never be heard), and the next press is a new one.
void end_shortcut_press(State& state);
// Flips the lock of the open game overlay once for the press `press` (and at
// most once per kToggleSpacing); UI thread.
void toggle_overlay_lock(host::App& app, uint64_t press);
// A pressed global shortcut that is the registered overlay shortcut toggles the lock.
void on_overlay_shortcut_event(host::App& app, const host::Shortcut& shortcut, host::ShortcutState state);
// Takes the overlay shortcut out of the state, unregisters it, and forgets the
// polling copy, the conflict and the lock.
void release_overlay_shortcut(host::App& app);

}  // namespace kv3::game_view
