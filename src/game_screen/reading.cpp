// game_read_screen: the game window, its top-right corner or a screenshot,
// read once on the user's request; one reading at a time, 15 s apart.
#include "game_screen/commands.hpp"
#include "game_screen/launcher.hpp"
#include "game_screen/state.hpp"
#include "lib/blocking.hpp"
#include "lib/caller.hpp"

namespace kv3::game_screen {
namespace {

using namespace std::chrono_literals;

constexpr auto kSpacing = 15s;
constexpr unsigned kReaderSeconds = 25;
constexpr std::string_view kAlreadyRunning = "A screen reading is already running.";

// `running` goes back to false on every way out once a reading has passed
// its checks; a cancelled confirmation also forgets when it began.
class RunningReading {
 public:
  explicit RunningReading(State& state) : state_(state) {}
  ~RunningReading() {
    std::lock_guard lock(state_.mutex);
    state_.running = false;
    if (forget_start_) state_.last_started.reset();
  }
  void forget_start() { forget_start_ = true; }

 private:
  State& state_;
  bool forget_start_ = false;
};

// The blocking task: the reader's line made a reply, or its message.
Result<lib::Reply> read_screen_once(const ReaderRun& run) {
  auto line = run_screen_reader(run);
  if (!line) return line.failure();
  return screen_reading(run.mode, *line);
}

}  // namespace

std::string_view confirm_screen_reading() {
  return "Allow one screen reading? After selecting OK, switch back to the game within five seconds.";
}
std::string_view screen_reading_dialog_title() { return "Read game screen"; }

Result<lib::Reply> game_read_screen_command(host::App& app, const lib::Call& call) {
  const std::string mode = lib::arg_text(call, "mode");
  if (mode != "review" && mode != "stats" && mode != "image") return fail("Choose a supported game screen reading.");

  State& state = app.state<State>();
  const auto clock = app.clock();
  {
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock() || state.running) return fail(std::string(kAlreadyRunning));
    if (state.last_started && clock->now() - *state.last_started < kSpacing)
      return fail("Wait a moment before reading the game screen again.");
    state.last_started = clock->now();
    state.running = true;
  }
  RunningReading reading(state);

  std::optional<std::filesystem::path> image;
  if (mode == "image") {
    // Waited for like any dialog: the task's thread is marked as waiting, so
    // other commands do not queue behind it.
    image = lib::ask_open_path(app, {.filters = {{"Screenshots", {"*.png", "*.jpg", "*.jpeg"}}}});
    if (!image || image->empty()) return fail("No image selected.");
  } else {
    const bool allowed = lib::ask_confirmation(app, {.title = std::string(screen_reading_dialog_title()),
                                                     .text = std::string(confirm_screen_reading()),
                                                     .parent_label = call.window_label});
    // The page that asked must still be there, in the same workspace.
    auto window = app.get_window(call.window_label);
    auto now_slug = window ? lib::calling_workspace_slug(*window) : Result<std::string>(fail(""));
    if (!window || !now_slug || *now_slug != call.slug || !allowed) {
      reading.forget_start();
      return fail("Screen reading cancelled.");
    }
  }

  const ReaderRun run{state.reader, mode, image, kReaderSeconds, clock, state.readers};
  return lib::await_blocking<lib::Reply>(app, [run] { return read_screen_once(run); }, "Screen reader interrupted.");
}

}  // namespace kv3::game_screen
