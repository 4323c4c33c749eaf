// Start-up through the fake backend: what is registered and in which order,
// the configured window before setup, the exit code, the fatal paths, and the
// second start.
#include <gtest/gtest.h>
#include <pthread.h>

#include "auth_broker/state.hpp"
#include "fake_backend.hpp"
#include "game_companion/state.hpp"
#include "game_screen/state.hpp"
#include "game_view/state.hpp"
#include "lib/host_state.hpp"
#include "shell/deep_links.hpp"
#include "shell/startup.hpp"
#include "paired/state.hpp"
#include "radio_view/state.hpp"
#include "rendering/state.hpp"
#include "second_screen/state.hpp"
#include "voice/state.hpp"

namespace kv3::lib {
namespace {

using host::fake::FakeApp;
using host::fake::FakeBackend;

// With no argument the setup hook returns a default Status, which counts as success, so a run
// needs a hook only when the test looks inside it or makes it fail.
RunOptions quiet_setup(std::function<Status(host::App&)> setup = [](host::App&) { return Status{}; }) {
  RunOptions o;
  o.setup = std::move(setup);
  return o;
}

TEST(Startup, RegistersFacilitiesStatesAndHooksInOrder) {
  FakeBackend backend;
  EXPECT_EQ(run_app(backend, quiet_setup()), 0);
  // The whole log is compared, so adding, dropping or moving a single entry fails the test.
  // Facilities and states interleave: BrokerState is registered between the dialog and updater
  // facilities, and the hooks follow the last state.
  EXPECT_EQ(backend.order, (std::vector<std::string>{
                               "facility single-instance", "facility deep-link", "facility opener",
                               "facility dialog", "state kv3::auth_broker::BrokerState", "facility updater",
                               "facility process", "state kv3::lib::HostState", "state kv3::lib::StartOpening",
                               "state kv3::rendering::State",
                               "state kv3::voice::State", "state kv3::paired::State", "state kv3::radio_view::State",
                               "state kv3::second_screen::State", "state kv3::game_view::State",
                               "state kv3::game_companion::State", "state kv3::game_screen::State",
                               "state kv3::game_screen::WatchState", "hook setup", "hook window-event",
                               "hook invoke"}));
  // The app holds one object per type, registered in that order.
  const std::vector<std::type_index> states = {
      typeid(auth_broker::BrokerState), typeid(HostState),          typeid(StartOpening),
      typeid(rendering::State),
      typeid(voice::State),             typeid(paired::State),      typeid(radio_view::State),
      typeid(second_screen::State),     typeid(game_view::State),   typeid(game_companion::State),
      typeid(game_screen::State),       typeid(game_screen::WatchState)};
  // The log above holds names as text. This check ties the same twelve states to their real types
  // through the objects the built app holds.
  EXPECT_EQ(backend.built->fake().state_order(), states);
  // The backend still gives access to the app after run_app has returned, so the state can be read
  // here. After this start both flags are on and no load warning is set.
  auto& r = backend.built->fake().state<rendering::State>().preference;
  EXPECT_TRUE(r.snapshot().active_enabled);
  EXPECT_TRUE(r.snapshot().stored_enabled);
  EXPECT_FALSE(r.snapshot().load_warning);
}

// The hook asks the app to exit with 7, a value that cannot be mistaken for the 0 of an ordinary
// run, and run_app must return that same number.
TEST(Startup, SetupRunsOnceAfterTheHiddenControlsWindowExistsAndTheLoopCodeIsTheExitCode) {
  FakeBackend backend;
  int setups = 0;
  bool controls_existed = false;
  const int code = run_app(backend, quiet_setup([&](host::App& app) {
                             ++setups;
                             // The lookup has to happen inside the hook. After run_app returns, a
                             // window built later than setup would look just the same.
                             controls_existed = app.get_window("controls") != nullptr;
                             app.exit(7);
                             return Status{};
                           }));
  EXPECT_EQ(code, 7);
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(controls_existed);
  const auto& specs = backend.built->fake().built_specs;
  // ASSERT stops the test here if the list is empty, before specs[0] is read.
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].label, "controls");
  EXPECT_FALSE(specs[0].visible);
  EXPECT_EQ(specs[0].url, "kv3://localhost/index.html");
}

TEST(Startup, TheConfigurationThreadHasAnEightMebibyteStack) {
  size_t stack = 0;
  std::thread::id thread;
  // The callable runs on the configuration thread and its return value comes back as ctx. The
  // locals it fills by reference are read only after that call has returned.
  auto ctx = on_config_thread([&] {
    pthread_attr_t attr;
    // This reads the attributes of the running thread itself, so the size is the one actually in
    // force. It also initialises attr, which is why the destroy call follows.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    thread = std::this_thread::get_id();
    return config::generated_context(config::compiled_asset_table());
  });
  // 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(stack, size_t{8388608});
  // Without this check the size could be that of the test's own thread, which may have the same
  // stack limit.
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(ctx.config.version_text, "1.0.0-preview.22");
}

// A start that cannot go on ends with status 1 and its message, not a crash.
TEST(StartupDeathTest, EveryStartupFailureEndsWithStatusOneAndItsMessage) {
  // The threadsafe style runs the test binary afresh for each death test instead of only forking,
  // which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto status_one = ::testing::ExitedWithCode(1);
  // The pattern is matched against the child's stderr. Its anchors and the final newline make the
  // message the entire output, so an extra line fails too.
  EXPECT_EXIT(
      {
        FakeBackend backend;
        backend.fail_build = "the display is gone";
        run_app(backend, quiet_setup());
      },
      status_one, "^ULMIX could not start: the display is gone\n$");
  // An error returned by the hook carries the "error encountered during setup hook" part. The
  // refused window in the next case does not, although both begin with "Failed to setup app".
  EXPECT_EXIT(
      {
        FakeBackend backend;
        run_app(backend, quiet_setup([](host::App&) { return Status(fail("menu failed")); }));
      },
      status_one, "^Failed to setup app: error encountered during setup hook: menu failed\n$");
  EXPECT_EXIT(
      {
        struct Refusing : FakeBackend {
          // The base build goes first because built is dereferenced right after it. The build
          // itself succeeds, and the refusal is in place before run_app gets the app and asks for
          // its window.
          Result<std::unique_ptr<host::Application>> build(host::Builder b, host::HostConfig c) override {
            auto app = FakeBackend::build(std::move(b), std::move(c));
            built->fake().refuse_builds = true;
            return app;
          }
        } backend;
        run_app(backend, quiet_setup());
      },
      status_one, "^Failed to setup app: the host refused the window\n$");
}

// The second start as the running instance sees it: the deep-link facility
// looks at the arguments first, then on_second_instance.
TEST(SecondStart, HandsOverToTheDeepLinkEventOrRevealsControls) {
  const std::string link = "pellacrest-kv3://case/0f8fad5b-d9cb-469f-a165-70867728950e";
  // The two flags are independent. A lone link fires the event and leaves the window alone, with
  // scheme and id in either letter case. A link beside other arguments does neither. "Case" with a
  // capital, or a trailing slash, still fires the event but is not taken as a proper link, so
  // controls is revealed as well.
  const struct {
    std::vector<std::string> args;
    bool event;
    bool reveal;
  } cases[] = {
      {{"kv3", link}, true, false},
      {{"kv3", "PELLACREST-KV3://case/0F8FAD5B-D9CB-469F-A165-70867728950E"}, true, false},
      {{"kv3"}, false, true},
      {{"kv3", "https://www.ulmix.app/org/qdr-corp/kv-3"}, false, true},
      {{"kv3", "--verbose", "not a url"}, false, true},
      {{"kv3", "--verbose", link}, false, false},
      {{"kv3", link, link}, false, false},
      {{"kv3", "pellacrest-kv3://Case/0f8fad5b-d9cb-469f-a165-70867728950e"}, true, true},
      {{"kv3", "pellacrest-kv3://case/0f8fad5b-d9cb-469f-a165-70867728950e/"}, true, true},
  };
  for (const auto& c : cases) {
    // Each row gets a new app, so window operations from one row cannot show up in the next.
    FakeApp app;
    app.manage(std::make_shared<StartOpening>());
    ASSERT_TRUE(app.build_window({.label = "controls", .visible = false}));
    std::vector<std::vector<std::string>> events;
    app.deep_links().on_open_url([&](const std::vector<std::string>& urls) { events.push_back(urls); });
    if (auto l = host::deep_link_of_arguments(c.args, {"pellacrest-kv3"})) app.deep_links_.open({*l});
    on_second_instance(app, c.args, "/home/pilot");
    EXPECT_EQ(events.size(), c.event ? 1u : 0u) << c.args.back();
    // EXPECT_EQ lets the test continue after a mismatch, so the emptiness check keeps events[0]
    // from being read out of range.
    if (c.event && !events.empty()) {
      // The listener gets the argument unchanged: the upper-case link stays upper-case and the
      // trailing slash is kept.
      EXPECT_EQ(events[0], std::vector<std::string>{c.args[1]});
    }
    const auto& ops = app.window("controls")->operations;
    // The order counts, show before set_focus, and each may happen just once. Without a reveal the
    // window must not have been touched at all.
    EXPECT_EQ(ops, c.reveal ? (std::vector<std::string>{"show", "set_focus"}) : std::vector<std::string>{})
        << c.args.back();
  }
}

// A bare "kv3" is the row that reveals controls in the table above. With no such window the call
// must return without building one.
TEST(SecondStart, WithoutControlsNothingHappens) {
  FakeApp app;
  app.manage(std::make_shared<StartOpening>());
  on_second_instance(app, {"kv3"}, "/");
  EXPECT_TRUE(app.windows().empty());
}

}  // namespace
}  // namespace kv3::lib
