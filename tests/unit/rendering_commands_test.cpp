// The rendering preference commands: replies, the saved bytes, the caller
// check, failed saves, the restart, and saves killed at random points.
#include <gtest/gtest.h>

#include "shell/command_table.hpp"

#include "file_faults.hpp"
#include "lifecycle_fixture.hpp"
#include "rendering/commands.hpp"
#include "rendering/preferences_file.hpp"

namespace kv3::rendering {
namespace {

using lib::Json;
using test::read_whole;
using test::write_whole;

const std::string kWorkspace = "workspace-qdr-corp";

// Runs the commands through the same entry point for each test, against a fake app whose data
// folder lies in a scratch directory. No test here loads a preference file, so State begins with
// its defaults: stored on, active on, no warning.
struct RenderingCommands : ::testing::Test {
  test::ScratchDir scratch;
  test::LifecycleApp fixture;
  host::fake::FakeApp& app = fixture.app;
  std::filesystem::path data = scratch / "data";
  std::filesystem::path file = data / "rendering.json";

  // The data folder is named but not created. The first save has to make it, and one test relies
  // on the name being free to put a plain file there.
  void SetUp() override {
    app.paths_.local_data = data;
    app.manage(std::make_shared<State>());
    fixture.open(kWorkspace, "/org/qdr-corp/kv-3");
  }
  // The address is read from the window at the time of the call, so a window that has moved on is
  // judged by its present page. An absent window or an unreadable address gives an empty string.
  lib::Call call(const std::string& command, const std::string& label = kWorkspace, Json args = Json::object()) {
    auto w = app.get_window(label);
    return lib::Call{command, std::move(args), label, w && w->url() ? *w->url() : ""};
  }
  Result<lib::Reply> set(bool enabled) {
    return lib::run_named_command(app, "set_gpu_acceleration", call("set_gpu_acceleration", kWorkspace, {{"enabled", enabled}}));
  }
  // A copy, so a later command does not change what a test already holds.
  Preference preference() { return app.state<State>().preference.snapshot(); }
};

TEST_F(RenderingCommands, RepliesWithTheStateInItsKeyOrder) {
  auto reply = lib::run_named_command(app, "get_rendering_preferences", call("get_rendering_preferences"));
  ASSERT_TRUE(reply) << reply.error();
  // Compared as text, since a comparison of parsed values could pass with the keys in another
  // order.
  EXPECT_EQ(reply->dump(), R"({"enabled":true,"activeEnabled":true,"restartRequired":false,"supported":true,"warning":null})");

  // Both flags go off together, so restartRequired stays false: it reports a difference between
  // stored and active, not that acceleration is off.
  app.state<State>().preference.with([](Preference& p) {
    p.active_enabled = false;
    p.stored_enabled = false;
    p.load_warning = std::string(kPrefsInvalid);
  });
  reply = lib::run_named_command(app, "get_rendering_preferences", call("get_rendering_preferences"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"enabled":false,"activeEnabled":false,"restartRequired":false,"supported":true,)"
                           R"("warning":"Rendering preferences are invalid. Choose your preference again."})");
}

TEST_F(RenderingCommands, SavesTheExactBytesAndClearsTheWarning) {
  // A warning from an earlier load is put in place so that the save has one to clear.
  app.state<State>().preference.with([](Preference& p) { p.load_warning = std::string(kPrefsTooNew); });

  auto off = set(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(read_whole(file), R"({"version":1,"gpu_acceleration":false})");
  // The save changes the stored value but not the active one, so false against true now asks for a
  // restart.
  EXPECT_EQ(off->dump(), R"({"enabled":false,"activeEnabled":true,"restartRequired":true,"supported":true,"warning":null})");
  // The listing covers the whole folder, so a temporary file left by the save would show up here.
  EXPECT_EQ(scratch.entries("data"), std::vector<std::string>{"rendering.json"});

  auto on = set(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(read_whole(file), R"({"version":1,"gpu_acceleration":true})");
  // Storing true again matches the active value, which no save has touched, and the need for a
  // restart is gone without one having happened.
  EXPECT_EQ((*on)["restartRequired"], false);
  EXPECT_EQ(preference().active_enabled, true);
}

// Each caller fails for its own reason: an overlay label, a workspace label on a settings page, a
// workspace label whose address cannot be read, and the controls window. The error tells these
// apart where the page can act on it.
TEST_F(RenderingCommands, OnlyAWorkspacePageMayAsk) {
  fixture.open("game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  fixture.open("workspace-other", "/org/other/settings");
  fixture.open("workspace-lost", std::nullopt);
  struct Case {
    std::string label;
    std::string message;
  } cases[] = {
      {"game-overlay-qdr-corp", "Open Settings in an ULMIX workspace."},
      {"workspace-other", "Workspace required"},
      {"workspace-lost", "Workspace unavailable"},
      {"controls", "Workspace required"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"get_rendering_preferences", "set_gpu_acceleration", "restart_for_rendering"}) {
      // The same arguments go to all three commands. With "enabled" false, a set that got past the
      // caller check would write a file and change the stored value, which the two checks after
      // the loops would catch.
      lib::Call x = call(command, c.label, {{"enabled", false}});
      Result<lib::Reply> r = std::string(command) == "get_rendering_preferences" ? lib::run_named_command(app, "get_rendering_preferences", x)
                             : std::string(command) == "set_gpu_acceleration"    ? lib::run_named_command(app, "set_gpu_acceleration", x)
                                                                                 : lib::run_named_command(app, "restart_for_rendering", x);
      ASSERT_FALSE(r) << c.label << " " << command;
      EXPECT_EQ(r.error(), c.message) << c.label << " " << command;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(preference().stored_enabled);
}

TEST_F(RenderingCommands, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
  std::filesystem::create_directories(data);
  write_whole(file, R"({"version":1,"gpu_acceleration":true})");
  // Locking the existing file makes its replacement fail at the last step, after the new text has
  // been prepared, which is when a temporary file could be left over.
  test::ImmutableFile locked(file);
  // Where the lock does not take hold the save would succeed, and the test would prove nothing.
  if (!locked.active()) GTEST_SKIP() << "the file system cannot lock a file here";
  auto r = set(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Rendering preferences could not be saved. Your previous preference is unchanged.");
  EXPECT_EQ(read_whole(file), R"({"version":1,"gpu_acceleration":true})");
  EXPECT_EQ(scratch.entries("data"), std::vector<std::string>{"rendering.json"});
  // The value in memory must follow the disk: had it been set before the write, the page would
  // show a preference that the next start does not find.
  EXPECT_TRUE(preference().stored_enabled);
}

TEST_F(RenderingCommands, AFolderThatCannotBeMadeIsNotSaved) {
  // A plain file now has the folder's name, so creating the folder fails. This error says nothing
  // of a previous preference, unlike the one for a failed replace.
  write_whole(data, "a file where the folder belongs");
  auto r = set(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Rendering preferences could not be saved.");
  // An empty path is a separate case with its own message: there is no place to save to, so no
  // write can be tried.
  app.paths_.local_data.clear();
  r = set(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Rendering preferences are unavailable.");
  EXPECT_TRUE(preference().stored_enabled);
}

// Three calls in order: with nothing changed the command succeeds and does nothing, after a change
// it opens a request and asks the page, and while that request is open it is refused.
TEST_F(RenderingCommands, RestartOnlyWhenThePreferenceChanged) {
  auto r = lib::run_named_command(app, "restart_for_rendering", call("restart_for_rendering"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The null reply is the same as for a restart that was started, so the absence of a request and
  // of scripts is what shows that nothing happened.
  EXPECT_FALSE(fixture.open_request_id());
  EXPECT_TRUE(app.window(kWorkspace)->evaluated.empty());

  ASSERT_TRUE(set(false));
  r = lib::run_named_command(app, "restart_for_rendering", call("restart_for_rendering"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The reply comes back while the request is still open; the restart itself waits for the page.
  auto open = app.state<lib::HostState>().open_request.snapshot();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->rendering_restart);
  EXPECT_FALSE(open->quit);
  EXPECT_FALSE(app.window(kWorkspace)->evaluated.empty());  // the page was asked

  r = lib::run_named_command(app, "restart_for_rendering", call("restart_for_rendering"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Finish the open save or close request first.");
}

// A save killed at any point leaves the previous file or the new one, whole;
// the next save removes what the killed ones left behind.
TEST(RenderingKill, SavesKilledAtRandomPointsNeverLeaveABrokenFile) {
  test::ScratchDir scratch;
  const auto file = scratch / "rendering.json";
  // A complete file must exist before the first kill, otherwise a save killed early would leave
  // none and the check below would fail without a fault in the saving.
  ASSERT_TRUE(save_rendering_prefs(file, true));
  // The value alternates with n, so successive saves replace one text with the other, and a
  // mixture of the two would match neither.
  test::kill_saving_processes(
      250, [&](int n) { (void)save_rendering_prefs(file, n % 2 == 0); },
      [&](int run) {
        // A missing file would read as the default: ask for one of the two texts.
        const std::string left = std::filesystem::exists(file) ? read_whole(file) : "<missing>";
        ASSERT_TRUE(left == rendering_prefs_text(true) || left == rendering_prefs_text(false))
            << "run " << run << ": [" << left << "]";
        // The file is also read through the production reader, so a reader that refused its own
        // writer's text would fail here as well.
        PrefsReading reading = read_rendering_prefs(file);
        ASSERT_TRUE(std::holds_alternative<bool>(reading))
            << "run " << run << ": " << std::get<PrefsWarning>(reading).message << " [" << read_whole(file) << "]";
      });
  // One more save that runs to its end must clear the folder: exactly one entry may remain,
  // whatever the killed saves had left.
  ASSERT_TRUE(test::run_in_later_process(scratch.path(), [&] { (void)save_rendering_prefs(file, true); }));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"rendering.json"});
}

}  // namespace
}  // namespace kv3::rendering
