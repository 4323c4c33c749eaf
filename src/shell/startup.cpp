#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "auth_broker/state.hpp"
#include "game_companion/state.hpp"
#include "game_screen/state.hpp"
#include "game_view/state.hpp"
#include "shell/command_table.hpp"
#include "lib/controls.hpp"
#include "shell/deep_links.hpp"
#include "kv3/base/fatal.hpp"
#include "lib/host_state.hpp"
#include "shell/setup.hpp"
#include "shell/webview_events.hpp"
#include "shell/window_builder.hpp"
#include "paired/state.hpp"
#include "radio_view/state.hpp"
#include "rendering/state.hpp"
#include "second_screen/state.hpp"
#include "updater/facility.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"

namespace kv3::lib {

namespace {

// Builder and App both take state objects through `manage`.
template <class Registry>
void register_each_state(Registry& registry) {
  auto host_state = std::make_shared<HostState>();
  host_state->open_window = build_workspace_window;
  // A sign-in or sign-out ends the workspace's pairing, then its radio.
  host_state->workspace_link_steps = {{"end_workspace_pairing", paired::end_workspace_pairing},
                                      {"disconnect_voice", voice::disconnect_voice}};
  registry.manage(host_state);
  registry.manage(std::make_shared<StartOpening>());
  registry.manage(std::make_shared<rendering::State>());
  registry.manage(std::make_shared<voice::State>());
  registry.manage(std::make_shared<paired::State>());
  registry.manage(std::make_shared<radio_view::State>());
  registry.manage(std::make_shared<second_screen::State>());
  registry.manage(std::make_shared<game_view::State>([] { return platform::x11_keyboard_state(); }));
  registry.manage(std::make_shared<game_companion::State>());
  registry.manage(std::make_shared<game_screen::State>());
  registry.manage(std::make_shared<game_screen::WatchState>());
}

}  // namespace

void register_states(host::Builder& builder) { register_each_state(builder); }
void register_states(host::App& app) { register_each_state(app); }

host::Builder make_builder(const RunOptions& options) {
  host::Builder b;
  b.single_instance(on_second_instance).deep_links().opener().dialogs();
  b.manage(std::make_shared<auth_broker::BrokerState>());
  b.updater(options.updater ? options.updater : updater::release_updater()).process();
  register_states(b);
  b.setup(options.setup ? options.setup : host::SetupHook(setup_app));
  b.on_window_event(options.window_event ? options.window_event : host::WindowEventHook(on_webview_event));
  b.invoke_handler(options.invoke ? options.invoke : invoke_handler());
  return b;
}

config::GeneratedContext on_config_thread(std::function<config::GeneratedContext()> build) {
  struct Job {
    std::function<config::GeneratedContext()> build;
    std::optional<config::GeneratedContext> result;
  } job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  started = started && pthread_attr_setstacksize(&attr, kConfigThreadStack) == 0 &&
            pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->result = j->build();
                  return nullptr;
                },
                &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

namespace {

// Steps 1 to 4: the application, built.
std::unique_ptr<host::Application> build_application(host::Backend& backend, const RunOptions& options) {
  host::Builder builder = make_builder(options);
  config::GeneratedContext context =
      on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
  builder.access_check(context.access);
  auto application = backend.build(std::move(builder), config::host_config(context));
  if (!application) fatal("ULMIX could not start: " + application.error());
  return std::move(*application);
}

// Step 5: the loop, until it ends; its exit code.
int run_loop(host::Application& application) {
  auto code = application.run();
  if (!code) fatal("Failed to setup app: " + code.error());
  return *code;
}

}  // namespace

int run_app(host::Backend& backend, const RunOptions& options) {
  auto application = build_application(backend, options);
  return run_loop(*application);
}

void run(host::Backend& backend, const RunOptions& options) {
  auto application = build_application(backend, options);
  const int code = run_loop(*application);
  // The process ends with the application and its state objects in place:
  // threads that outlive the loop (the overlay shortcut's polling, the
  // companion's tail, the radio engine's readers, the screen reader's output
  // reader, the pairing listener, the single-instance listener, the task
  // pool, the keyboard holder, the waiters) never meet a half-destroyed
  // object. Only what lives outside the process is ended first (the radio
  // engine and a screen reading still running), and what waits to be
  // written is written.
  auto& app = application->app();
  voice::end_engine_with_program(app.state<voice::State>());
  game_screen::end_readers_with_program(app.state<game_screen::State>(), app.state<game_screen::WatchState>());
  second_screen::save_placements_with_program(app);
  std::fflush(nullptr);
  std::_Exit(code);
}

void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string&) {
  for (size_t i = 1; i < args.size(); ++i) {
    auto url = parse_url(args[i]);
    if (url && deep_link_target(*url)) return;  // the deep-link event opens it
  }
  after_start_opening(app, [&app] { reveal_controls(app); });
}

}  // namespace kv3::lib
