#pragma once
// Start-up and shutdown: the application builder with its facilities, the
// eleven shared state objects and the three hooks, the generated context made
// on a thread with an 8 MiB stack, the build, the event loop and its exit
// code, and the hand-over from a second start.
#include <string>
#include <vector>

#include "config/context.hpp"
#include "host/builder.hpp"

namespace kv3::lib {

inline constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

struct RunOptions {
  host::InvokeHandler invoke;              // default: the command handler (handle_invoke)
  host::SetupHook setup;                   // default: setup_app
  host::WindowEventHook window_event;      // default: on_webview_event
  std::shared_ptr<host::Updater> updater;  // the updater facility's work; default: the release updater
};

// The ten shared state objects that follow the sign-in broker's, in their
// registration order; the program and the tests both register them here.
void register_states(host::Builder& builder);
void register_states(host::App& app);

// Facilities 1 to 4, the sign-in broker's state, facilities 5 and 6, the ten
// other state objects, then the setup, window-event and command hooks.
host::Builder make_builder(const RunOptions& options);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A thread
// that cannot be started is fatal ("unable to create thread with 8MiB stack").
config::GeneratedContext on_config_thread(std::function<config::GeneratedContext()> build);

// Start-up steps 1 to 5. Returns the loop's exit code once the application is
// destroyed (for tests and benchmarks whose threads have ended); every
// start-up failure is fatal (message on standard error, then abort).
int run_app(host::Backend& backend, const RunOptions& options);
// The program's road: steps 1 to 5, then the process ends with the loop's code
// while the application and its state objects are still in place, so no
// thread that outlives the loop meets them half destroyed.
[[noreturn]] void run(host::Backend& backend, const RunOptions& options);

// In the running instance: a second start's arguments (program path first).
// Shows `controls` unless one of them is a case link.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kv3::lib
