// The shortcut polling thread: every 20 ms it reads the keyboard once,
// compares it with the polling copy of the overlay shortcut and posts one
// toggle per press, so the shortcut works even while another program holds
// its grab.
#include <pthread.h>

#include <thread>
#include <utility>

#include "game_view/overlay.hpp"
#include "game_view/state.hpp"

namespace kv3::game_view {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Linux thread names hold 15 bytes; the rest of the name is cut.
void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Sleeps one round; false when the state is stopping the threads.
bool wait_round(State& state, Clock& clock) {
  clock.wait_until(clock.now() + kPollInterval, [&] { return state.stopping.load(); });
  return !state.stopping.load();
}

// Whether this thread should go on: the overlay is still there, or has come
// back without another thread having started meanwhile.
bool keep_polling(host::App& app, State& state) {
  if (overlay_window_exists(app)) return true;
  state.poll_running = false;
  if (!overlay_window_exists(app)) return false;
  return !state.poll_running.exchange(true);
}

// `fired`: this thread noted the press of `watched` under way (or owes the
// let-go of a combination held when it became the shortcut).
void shortcut_poll_loop(host::App& app, State& state, std::shared_ptr<Clock> clock) {
  auto keyboard = state.keyboard ? state.keyboard() : nullptr;
  std::optional<PollKeys> watched;
  bool fired = false;
  while (wait_round(state, *clock) && keep_polling(app, state)) {
    auto keys = read_field(state.poll_keys);
    if (!keys || !*keys) continue;
    if (watched != **keys) {
      watched = **keys;
      fired = shortcut_held_when_registered(state);
    }
    const uint64_t releases = shortcut_releases(state);
    if (!keyboard || !combination_down(keyboard->read(), **keys)) {
      if (std::exchange(fired, false)) note_shortcut_up(state);
    } else if (!fired) {
      // A let-go heard since the count was read may have come after the
      // keyboard was: the next round reads again.
      if (const auto press = note_shortcut_down_since(state, releases)) {
        app.post_to_main([&app, press = *press] { toggle_overlay_lock(app, press); });
        fired = true;
      }
    }
  }
}

}  // namespace

bool combination_down(const platform::HeldKeys& held, const PollKeys& keys) {
  return held.is_down(keys.key) && held.is_down(platform::vk::Control) == keys.ctrl &&
         held.is_down(platform::vk::Alt) == keys.alt && held.is_down(platform::vk::Shift) == keys.shift &&
         !held.is_down(platform::vk::LeftSuper) && !held.is_down(platform::vk::RightSuper);
}

State::State(platform::KeyboardStateFactory keyboard_factory) : keyboard(std::move(keyboard_factory)) {}

State::~State() { stop_polling(); }

void State::stop_polling() {
  std::unique_lock lock(threads_mutex);
  if (live_threads == 0) return;
  stopping = true;
  if (thread_clock) thread_clock->notify();
  threads_done.wait(lock, [&] { return live_threads == 0; });
  stopping = false;
}

void start_shortcut_poll_thread(host::App& app) {
  auto& state = app.state<State>();
  if (state.poll_running.exchange(true)) return;
  auto clock = app.clock();
  {
    std::lock_guard lock(state.threads_mutex);
    state.thread_clock = clock;
    ++state.live_threads;
  }
  auto ended = [&state] {
    std::lock_guard lock(state.threads_mutex);
    --state.live_threads;
    state.threads_done.notify_all();
  };
  try {
    std::thread([&app, &state, clock, ended] {
      name_this_thread(kPollThreadName);
      shortcut_poll_loop(app, state, clock);
      ended();
    }).detach();
  } catch (const std::system_error&) {
    ended();
    state.poll_running = false;
  }
}

}  // namespace kv3::game_view
