// game_watch_screen: one sample of the MARKSPIRE overlay's HUD panels while
// screen watching is on; one sample at a time, starts 2,500 ms apart.
#include "game_screen/commands.hpp"
#include "game_screen/launcher.hpp"
#include "game_screen/state.hpp"
#include "game_view/settings.hpp"
#include "lib/blocking.hpp"
#include "lib/caller.hpp"
#include "lib/window_kinds.hpp"

namespace kv3::game_screen {
namespace {

using namespace std::chrono_literals;

constexpr auto kSpacing = 2500ms;
constexpr unsigned kReaderSeconds = 12;

// Whether markspire.json allows screen watching (false when absent or
// unreadable). Read anew at every sample.
bool screen_watch_on(host::App& app) { return game_view::load_overlay_settings(app).screen_watch.value_or(false); }

Result<lib::Reply> watch_busy() { return fail("Screen watching is busy."); }

class BusySample {
 public:
  explicit BusySample(WatchState& state) : state_(state) {}
  ~BusySample() {
    std::lock_guard lock(state_.mutex);
    state_.busy = false;
  }

 private:
  WatchState& state_;
};

// The run on the blocking pool, waited for: the reader's line made a reply,
// or its message.
Result<lib::Reply> start_watch_run(host::App& app, const ReaderRun& run, const std::string& view) {
  return lib::await_blocking<lib::Reply>(
      app,
      [run, view]() -> Result<lib::Reply> {
        auto line = run_screen_reader(run);
        if (!line) return line.failure();
        return screen_watch_result(view, *line);
      },
      "Screen reader interrupted.");
}

}  // namespace

Result<lib::Reply> game_watch_screen_command(host::App& app, const lib::Call& call) {
  const std::string view = lib::arg_text(call, "view");
  const char* mode = view == "mining" ? "watch-mining" : view == "cockpit" ? "watch-cockpit" : nullptr;
  if (!mode) return fail("Choose a game view to watch.");
  if (!screen_watch_on(app)) return fail("Screen watching is off. Turn it on in MARKSPIRE Setup.");

  WatchState& state = app.state<WatchState>();
  const auto clock = app.clock();
  {
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock() || state.busy) return watch_busy();
    if (state.last_started && clock->now() - *state.last_started < kSpacing)
      return fail("Screen watching is pacing itself.");
    state.last_started = clock->now();
    state.busy = true;
  }
  BusySample sample(state);

  return start_watch_run(app, {state.reader, mode, std::nullopt, kReaderSeconds, clock, state.readers}, view);
}

}  // namespace kv3::game_screen
