// The display commands and the radio view commands through the command table
// on the fake host with two monitors: the first nameless and primary, the
// second DUMMY1 to its right.
#include <gtest/gtest.h>

#include "lib/fullscreen.hpp"
#include "lib/host_state.hpp"
#include "screens_fixture.hpp"
#include "second_screen/commands.hpp"

namespace kv3::second_screen {
namespace {

using nlohmann::json;
using test::ScreensApp;
using test::screen;

// The ending of a label ties windows together: alpha's workspace recovers alpha's display windows
// and leaves those of beta alone.
const std::string kWorkspace = "workspace-alpha";
const std::string kDisplay = "radio-display-alpha";

// Each helper passes a window label as the caller, since the commands decide by the calling window
// what is allowed. The replies come back as plain text: "null" for success without a value, or the
// error message itself. Tests that must act while a command is still waiting use send instead,
// which hands over the responder before the answer is there.
struct Commands : ScreensApp {
  std::string action(const std::string& from, const std::string& name, std::optional<std::string> id = {}) {
    json args{{"action", name}};
    // The id is left out rather than sent empty, so that a move without any id can be tested.
    if (id) args["id"] = *id;
    return reply_of(run("second_screen_action", from, args));
  }
  std::string claim(const std::string& from, bool claim) {
    return reply_of(run("broadcast_audio_owner", from, {{"claim", claim}}));
  }
  std::string open_view(const std::string& mode, const std::string& from = kWorkspace) {
    return reply_of(run("open_radio_view", from, {{"mode", mode}}));
  }
  std::string view_action(const std::string& from, const std::string& name) {
    return reply_of(run("radio_view_action", from, {{"action", name}}));
  }
  // The call as a page makes it: the reply comes from the command's task.
  std::shared_ptr<host::fake::RecordingResponder> send(const std::string& command, const std::string& from,
                                                       const std::string& name) {
    // The responder is shared with the command's task, which may answer long after this helper has
    // returned.
    auto responder = std::make_shared<host::fake::RecordingResponder>();
    EXPECT_TRUE(lib::handle_invoke(app, {.command = command, .args = {{"action", name}}, .window_label = from},
                                   responder));
    return responder;
  }
  // At 9000, 9000 the window lies outside both monitors, so any move shows in its position. The
  // fields are set directly, and the monitor the fake reports does not follow from them: a test
  // that needs another one sets it as well.
  std::shared_ptr<host::fake::FakeWindow> far_away(std::shared_ptr<host::fake::FakeWindow> w) {
    w->position = {9000, 9000};
    w->size = {500, 500};
    return w;
  }
};

// ---------------- second_screen_displays ----------------

TEST(SecondScreenDisplays, ListsEveryDisplayWithTheCallersState) {
  Commands f;
  auto workspace = f.workspace();
  const std::string first_id = display_fingerprint(f.first), second_id = display_fingerprint(f.second);
  // The replies are compared as text, which also fixes the order of the keys and the form 1.0 of
  // the scale. One argument serves both alwaysOnTop and fullscreen, because in these cases they
  // are both on or both off.
  auto entry = [](const std::string& id, const std::string& name, int w, int h, bool current, bool flags) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","width":)" + std::to_string(w) + R"(,"height":)" +
           std::to_string(h) + R"(,"scale":1.0,"current":)" + (current ? "true" : "false") + R"(,"alwaysOnTop":)" +
           (flags ? "true" : "false") + R"(,"fullscreen":)" + (flags ? "true" : "false") + "}";
  };
  // Saved placements hold this fingerprint, so a changed way of computing it would no longer match
  // the displays people have saved. The literal makes such a change fail here.
  EXPECT_EQ(first_id, "f421c0bd3b0889598795");
  // A nameless monitor is given its place in the list as a name. The two flags describe the
  // calling window, not the display, and are repeated on every entry.
  EXPECT_EQ(f.reply_of(f.run("second_screen_displays", kWorkspace)),
            "[" + entry(first_id, "Display 1", 1920, 1080, true, false) + "," +
                entry(second_id, "DUMMY1", 1280, 1024, false, false) + "]");

  // A caller on top and full screen on the second display; a caller whose display is unknown.
  auto display = f.display();
  ASSERT_TRUE(display->set_always_on_top(true));
  ASSERT_TRUE(display->set_fullscreen(true));
  EXPECT_EQ(f.reply_of(f.run("second_screen_displays", kDisplay)),
            "[" + entry(first_id, "Display 1", 1920, 1080, false, true) + "," +
                entry(second_id, "DUMMY1", 1280, 1024, true, true) + "]");
  // The workspace has no monitor and the display window fails its queries. Both still get the full
  // list, with each state they could not learn given as false instead of an error.
  workspace->monitor.reset();
  display->fail_operation("current_monitor");
  display->fail_operation("is_always_on_top");
  display->fail_operation("is_fullscreen");
  for (const auto& from : {kWorkspace, kDisplay})
    EXPECT_EQ(f.reply_of(f.run("second_screen_displays", from)),
              "[" + entry(first_id, "Display 1", 1920, 1080, false, false) + "," +
                  entry(second_id, "DUMMY1", 1280, 1024, false, false) + "]")
        << from;

  f.app.monitor_list.clear();
  EXPECT_EQ(f.reply_of(f.run("second_screen_displays", kWorkspace)), "[]");
  EXPECT_EQ(f.reply_of(f.run("second_screen_displays", "controls")), "Workspace required");
}

// ---------------- second_screen_action ----------------

TEST(SecondScreenAction, AWorkspaceWindowMayOnlyRecover) {
  // The id is that of a connected display, so the refusal can only come from the kind of caller.
  // Names are matched exactly, as "Recover" is refused too, and a workspace gets the same text for
  // an unknown action as for a forbidden one.
  Commands f;
  f.workspace();
  for (const char* name : {"top-on", "top-off", "fullscreen", "move", "Recover", ""})
    EXPECT_EQ(f.action(kWorkspace, name, display_fingerprint(f.second)), kOpenSecondScreenFirst) << name;
}

TEST(SecondScreenAction, MoveGoesToTheChosenDisplayWithTheDefaultGeometryAndKeepsIt) {
  Commands f;
  auto display = f.far_away(f.display());
  // A missing id and the id of a display that is not connected get the same reply, and neither
  // moves the window.
  EXPECT_EQ(f.action(kDisplay, "move"), kDisplayGone);
  EXPECT_EQ(f.action(kDisplay, "move", display_fingerprint(screen("HDMI-1", 0, 0, 800, 600))), kDisplayGone);
  EXPECT_EQ(display->position, (host::PhysicalPosition{9000, 9000}));

  display->monitor = f.first;  // the host reports the display the window ends on
  EXPECT_EQ(f.action(kDisplay, "move", display_fingerprint(f.first)), "null");
  // The default geometry keeps 24 from the left and right edges, 1920 - 2 × 24 = 1872, and is 88
  // shorter than the display, 1080 - 88 = 992.
  EXPECT_EQ(display->position, (host::PhysicalPosition{24, 24}));
  EXPECT_EQ(display->size, (host::PhysicalSize{1872, 992}));
  EXPECT_EQ(f.placement("alpha:radio"), (Placement{display_fingerprint(f.first), "Display", 24, 24, 1872, 992}));

  display->fail_operation("set_position");
  EXPECT_EQ(f.action(kDisplay, "move", display_fingerprint(f.second)), kCouldNotMove);
  // set_position still fails at this point, yet the reply changes to the one for the size: the
  // size is set first, and the position is not reached once that has failed.
  display->fail_operation("set_size");
  EXPECT_EQ(f.action(kDisplay, "move", display_fingerprint(f.second)), kCouldNotResize);
}

TEST(SecondScreenAction, PinsTogglesFullScreenAndRecoversTheCallingWindow) {
  Commands f;
  auto display = f.far_away(f.display());
  EXPECT_EQ(f.action(kDisplay, "top-on"), "null");
  EXPECT_TRUE(*display->is_always_on_top());
  EXPECT_EQ(f.action(kDisplay, "top-off"), "null");
  EXPECT_FALSE(*display->is_always_on_top());

  EXPECT_EQ(f.action(kDisplay, "fullscreen"), "null");
  EXPECT_TRUE(*display->is_fullscreen());
  EXPECT_EQ(f.action(kDisplay, "fullscreen"), "null");
  EXPECT_FALSE(*display->is_fullscreen());

  display->monitor = f.first;  // where the host reports it after the move
  // From a display window, recover moves that window itself. A workspace that calls it moves its
  // display windows instead, and to its own display.
  EXPECT_EQ(f.action(kDisplay, "recover"), "null");  // to the primary display
  EXPECT_EQ(display->position, (host::PhysicalPosition{24, 24}));
  EXPECT_EQ(f.placement("alpha:radio"), (Placement{display_fingerprint(f.first), "Display", 24, 24, 1872, 992}));
  // A display window may use the actions, so an unknown name gets its own text here and not the
  // one a workspace is given.
  EXPECT_EQ(f.action(kDisplay, "resize"), "Display action unavailable.");

  struct Failure {
    const char* action;
    const char* operation;
    std::string reply;
  };
  // An operation can be failed for one argument only, as in set_fullscreen(true). That row relies
  // on the window being windowed, as the two toggles above left it. A failed is_fullscreen is an
  // error here, while the display list takes it as false: a toggle cannot choose its direction
  // without the state.
  const Failure failures[] = {
      {"top-on", "set_always_on_top(true)", "Window order could not change."},
      {"top-off", "set_always_on_top(false)", "Window order could not change."},
      {"fullscreen", "set_fullscreen(true)", "Fullscreen unavailable."},
      {"fullscreen", "is_fullscreen", "Window unavailable."},
      {"recover", "set_size", std::string(kCouldNotResize)},
  };
  for (const auto& c : failures) {
    display->fail_operation(c.operation);
    EXPECT_EQ(f.action(kDisplay, c.action), c.reply) << c.operation;
    // The failure is lifted again so that the next row meets only its own.
    display->fail_operation(c.operation, false);
  }
  // The second monitor is still connected, but recover does not fall back to it.
  f.app.monitor_list = {f.second};  // no primary display
  EXPECT_EQ(f.action(kDisplay, "recover"), kDisplayUnavailable);
}

TEST(SecondScreenAction, RecoverFromAWorkspaceMovesOnlyItsOwnDisplayWindowsToTheCallersDisplay) {
  Commands f;
  auto workspace = f.workspace();
  // The caller stands on the second monitor so that its display differs from the primary one;
  // otherwise a recover to the wrong target would pass unseen.
  workspace->monitor = f.second;
  f.workspace("beta");
  auto alpha_display = f.far_away(f.display());
  auto alpha_station = f.far_away(f.on(ScreensApp::kStation, ScreensApp::kStationPath, f.first));
  auto beta_display = f.far_away(f.display("beta"));
  // A hidden window has to come back as well, so recover must show the windows it moves.
  ASSERT_TRUE(alpha_display->hide());

  EXPECT_EQ(f.action(kWorkspace, "recover"), "null");
  for (auto& w : {alpha_display, alpha_station}) {
    // The same margins apply on the second display, counted from its left edge: 1920 + 24 = 1944,
    // 1280 - 48 = 1232 and 1024 - 88 = 936.
    EXPECT_EQ(w->position, (host::PhysicalPosition{1944, 24})) << w->label();
    EXPECT_EQ(w->size, (host::PhysicalSize{1232, 936})) << w->label();
  }
  EXPECT_TRUE(*alpha_display->is_visible());
  EXPECT_EQ(beta_display->position, (host::PhysicalPosition{9000, 9000}));

  // The first failed move is the reply; the windows after it stay.
  f.far_away(alpha_display)->fail_operation("set_size");
  // Both windows are put far away again, since the recover above has already moved them. The
  // display window is handled first, so its failure leaves the station where it is.
  f.far_away(alpha_station);
  EXPECT_EQ(f.action(kWorkspace, "recover"), kCouldNotResize);
  EXPECT_EQ(alpha_station->position, (host::PhysicalPosition{9000, 9000}));

  // A workspace whose display is unknown gets an error; the primary display does not step in for
  // it.
  workspace->monitor.reset();
  EXPECT_EQ(f.action(kWorkspace, "recover"), kDisplayUnavailable);
  EXPECT_EQ(f.action("workspace-gamma", "recover"), "The calling window is no longer open.");
}

// ---------------- broadcast_audio_owner ----------------

TEST(BroadcastAudioOwner, OneWindowHoldsTheClaimUntilItReleasesOrIsGone) {
  Commands f;
  f.workspace();
  f.display();
  const std::string a = kWorkspace, b = kDisplay;
  struct Step {
    std::string from;
    bool claim;
    const char* reply;
  };
  // The reply to a claim says whether the caller holds it afterwards, so a repeated claim by the
  // holder is true again. A release answers true in either case. When A releases while B holds the
  // claim, B keeps it, which the false for A's next claim proves.
  const Step steps[] = {
      {a, true, "true"},  {b, true, "false"}, {a, true, "true"},  {a, false, "true"},
      {b, true, "true"},  {a, false, "true"},  // releasing without the claim changes nothing
      {a, true, "false"}, {b, false, "true"},  {a, true, "true"},
  };
  for (const auto& s : steps)
    EXPECT_EQ(f.claim(s.from, s.claim), s.reply) << s.from << (s.claim ? " claims" : " releases") << " #" << (&s - steps);
  EXPECT_EQ(f.state().audio_owner.snapshot(), a);

  // A's window is gone without its Destroyed event reaching the handler: the next call clears the claim.
  f.app.remove_window(a);
  EXPECT_EQ(f.claim(b, true), "true");
  EXPECT_EQ(f.state().audio_owner.snapshot(), b);
  EXPECT_EQ(f.claim("controls", true), "Workspace required");
}

// ---------------- open_radio_view ----------------

TEST(OpenRadioView, OnlyDisplayOrOverlay) {
  Commands f;
  f.workspace();
  for (const char* mode : {"Display", "", "overlay ", "sheet"}) EXPECT_EQ(f.open_view(mode), "Choose Display or Overlay.") << mode;
  // A refused mode must be turned down before any window is created.
  EXPECT_EQ(f.app.windows().size(), 2u);  // controls and the workspace
}

// The workspace is on the first monitor, so the new window goes to the second, where the position
// 1944, 24 comes from the default geometry.
TEST(OpenRadioView, TheFirstDisplayGoesToAnotherMonitorFillingItsWorkArea) {
  Commands f;
  f.workspace();
  EXPECT_EQ(f.open_view("display"), "null");
  auto display = f.app.window(kDisplay);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->spec().url, ScreensApp::page("/org/alpha/radio/display"));
  EXPECT_EQ(display->position, (host::PhysicalPosition{1944, 24}));
  EXPECT_EQ(display->size, (host::PhysicalSize{1232, 936}));

  // Open already: shown and focused, not moved again.
  display->position = {2000, 100};
  // Clearing the record leaves only what the second open does, so a further move or resize would
  // show up in the list.
  display->operations.clear();
  EXPECT_EQ(f.open_view("display"), "null");
  EXPECT_EQ(display->operations, (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(display->position, (host::PhysicalPosition{2000, 100}));
}

TEST(OpenRadioView, ASavedPlacementIsKeptAndOneMonitorMovesNothingFurther) {
  {
    Commands f;
    f.workspace();
    // The saved place is on the workspace's own monitor, where a first display would not be put,
    // so a window at 100, 50 proves that the placement wins over the choice of another monitor.
    f.write_file(placements_text({{"alpha:radio", {display_fingerprint(f.first), "Display", 100, 50, 800, 600}}}));
    EXPECT_EQ(f.open_view("display"), "null");
    EXPECT_EQ(f.app.window(kDisplay)->position, (host::PhysicalPosition{100, 50}));
  }
  // A fresh app without the saved placement. With no other monitor to go to, the window takes the
  // default geometry on the only one.
  Commands f;
  f.workspace();
  f.app.monitor_list = {f.first};
  EXPECT_EQ(f.open_view("display"), "null");
  EXPECT_EQ(f.app.window(kDisplay)->position, (host::PhysicalPosition{24, 24}));
}

TEST(OpenRadioView, OverlayOpensMarkspireAndNoRadioOverlayWindow) {
  Commands f;
  f.workspace();
  EXPECT_EQ(f.open_view("overlay"), "null");
  EXPECT_TRUE(f.app.window("game-overlay-alpha"));
  // No radio-overlay window is opened by this mode, yet radio_view_action still serves one that
  // calls it, so the two commands must not be assumed to cover the same windows.
  EXPECT_FALSE(f.app.window("radio-overlay-alpha"));
}

// ---------------- radio_view_action ----------------

TEST(RadioViewAction, TheRadioDisplayDragsTogglesFullScreenAndCloses) {
  Commands f;
  f.workspace();
  auto display = f.display();
  // The overlay is created directly, because open_radio_view does not make one.
  f.on("radio-overlay-alpha", "/org/alpha/radio/overlay", f.first);
  EXPECT_EQ(f.view_action(kWorkspace, "fullscreen"), "Open a radio display first.");
  EXPECT_EQ(f.view_action(kDisplay, "resize"), "Radio view action unavailable.");
  // What is allowed depends on the kind of view: the overlay may be dragged, but full screen is
  // refused with the same text as an unknown action.
  EXPECT_EQ(f.view_action("radio-overlay-alpha", "fullscreen"), "Radio view action unavailable.");
  EXPECT_EQ(f.view_action("radio-overlay-alpha", "drag"), "null");

  EXPECT_EQ(f.view_action(kDisplay, "fullscreen"), "null");
  EXPECT_TRUE(*display->is_fullscreen());
  EXPECT_EQ(f.view_action(kDisplay, "fullscreen"), "null");
  EXPECT_FALSE(*display->is_fullscreen());
  EXPECT_EQ(f.view_action(kDisplay, "drag"), "null");
  EXPECT_EQ(display->operations.back(), "start_dragging");

  struct Failure {
    const char* action;
    const char* operation;
    const char* reply;
  };
  // The failed close has to leave the window open and usable, because the close after the loop
  // still needs it.
  const Failure failures[] = {
      {"drag", "start_dragging", "The radio view could not move."},
      {"fullscreen", "is_fullscreen", "Display unavailable."},
      {"fullscreen", "set_fullscreen(true)", "The display could not change size."},
      {"close", "close", "The radio view could not close."},
  };
  for (const auto& c : failures) {
    display->fail_operation(c.operation);
    EXPECT_EQ(f.view_action(kDisplay, c.action), c.reply) << c.operation;
    display->fail_operation(c.operation, false);
  }
  EXPECT_EQ(f.view_action(kDisplay, "close"), "null");
  EXPECT_FALSE(f.app.window(kDisplay)) << "radio windows close without asking their page";
  EXPECT_TRUE(f.app.window("radio-overlay-alpha"));
}

// ---------------- full screen as the window manager carries it out ----------------

// Both actions answer once the window has changed, or with their own text
// when it has not within two seconds (no window manager, or one that is late).
TEST(FullScreenActions, AnswerWhenTheWindowHasChangedOrTheLimitHasPassed) {
  using host::fake::FakeWindow;
  // The two commands go through the same waits and differ in their texts: unknown is the reply
  // when the window's state cannot be had, unchanged the one when the change did not come in time.
  struct Command {
    const char* name;
    const char* unknown;
    const char* unchanged;
  };
  const Command commands[] = {
      {"second_screen_action", "Window unavailable.", "Fullscreen unavailable."},
      {"radio_view_action", "Display unavailable.", "The display could not change size."},
  };
  // One way the wait can end. It starts from was_fullscreen, and act runs while the command is
  // waiting. The text is a pointer to a member of Command, so one ending serves both commands and
  // picks the wording of each.
  struct Ending {
    const char* name;
    bool was_fullscreen;
    std::function<void(Commands&, FakeWindow&)> act;
    const char* Command::*text;  // the command's text it answers; none: null
  };
  // The clock moves by the whole limit at once, so reaching it exactly already counts as too late.
  // The screen reader's time limit is different: there the limit itself still passes.
  const auto limit_passes = [](Commands& f, FakeWindow&) { f.watched->advance(lib::kFullscreenLimit); };
  const Ending endings[] = {
      {"no window manager", false, limit_passes, &Command::unchanged},
      {"no window manager, leaving full screen", true, limit_passes, &Command::unchanged},
      {"a window manager just within the limit", true,
       [](Commands& f, FakeWindow& w) {
         f.watched->advance(lib::kFullscreenLimit - std::chrono::milliseconds(1));
         // The command must have looked at the clock one millisecond short of the limit and gone
         // on waiting before the window changes. Without this step the change could be noticed
         // before the late moment was ever tested.
         ASSERT_TRUE(f.watched->wait_until_seen());
         w.enter_fullscreen(false);
       },
       nullptr},
      {"the window closes meanwhile", false, [](Commands&, FakeWindow& w) { ASSERT_TRUE(w.destroy()); },
       &Command::unknown},
  };
  for (const auto& command : commands)
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(command.name) + ", " + ending.name);
      Commands f;
      f.workspace();
      auto display = f.display();
      display->enter_fullscreen(ending.was_fullscreen);
      // From here the fake accepts set_fullscreen without changing, like a window manager that is
      // absent or slow. The starting state has to be set before this, and a successful call is no
      // proof of a change.
      display->ignores_fullscreen = true;
      // With no waiter at the start, the one awaited below can only be the command.
      ASSERT_EQ(f.watched->waiters(), 0);
      auto reply = f.send(command.name, kDisplay, "fullscreen");
      ASSERT_TRUE(f.watched->wait_for_waiters(1));
      EXPECT_FALSE(reply->replied()) << "answered before the window changed";
      ending.act(f, *display);
      ASSERT_TRUE(f.app.settle());
      if (ending.text) {
        EXPECT_EQ(reply->error, command.*ending.text);
        // A destroyed window has no state left to compare.
        if (!display->destroyed()) {
          EXPECT_EQ(*display->is_fullscreen(), ending.was_fullscreen);
        }
      } else {
        EXPECT_EQ(reply->value, nullptr) << reply->error.value_or("");
        EXPECT_EQ(*display->is_fullscreen(), !ending.was_fullscreen);
      }
    }
}

// A window's display actions are carried out one at a time, in the order the
// page asked them: a toggle acts on the state the toggle before it left, and
// the calls that wait their turn hold no task.
TEST(FullScreenActions, AreTakenInTurnEachOnTheStateThePreviousLeft) {
  // If both toggles read the state when they were asked, each would find the window windowed and
  // ask for full screen. Taken in turn, the first asks for true, and the second starts after it,
  // finds true and asks for false.
  for (const char* command : {"second_screen_action", "radio_view_action"}) {
    SCOPED_TRACE(command);
    Commands f;
    f.workspace();
    auto display = f.display();
    display->ignores_fullscreen = true;
    auto first = f.send(command, kDisplay, "fullscreen");
    auto second = f.send(command, kDisplay, "fullscreen");
    ASSERT_TRUE(f.watched->wait_for_waiters(1));
    EXPECT_EQ(f.app.tasks_running(), 1) << "the second toggle runs before the first has ended";
    display->enter_fullscreen(true);
    // Only the first reply is awaited, as the second toggle cannot end until the window changes
    // again.
    ASSERT_TRUE(f.app.run_until([&] { return first->replied(); }));
    EXPECT_EQ(first->value, nullptr) << first->error.value_or("");
    // The second toggle has now had its turn and waits for its own change, so it must not have
    // answered yet.
    ASSERT_TRUE(f.watched->wait_for_waiters(1));
    EXPECT_FALSE(second->replied());
    display->enter_fullscreen(false);
    ASSERT_TRUE(f.app.settle());
    EXPECT_EQ(second->value, nullptr) << second->error.value_or("");
    EXPECT_EQ(display->operations_named("set_fullscreen"),
              (std::vector<std::string>{"set_fullscreen(true)", "set_fullscreen(false)"}));
  }
}

// Without a window manager, many toggles wait behind the first and answer
// within the limit of their request, changing nothing more.
TEST(FullScreenActions, ManyWaitingTogglesHoldOneTaskAndAnswerAtTheirLimit) {
  Commands f;
  f.workspace();
  auto display = f.display();
  display->ignores_fullscreen = true;
  std::vector<std::shared_ptr<host::fake::RecordingResponder>> replies;
  // All fifty are asked at the same clock time, so a single step of the limit is due for every one
  // of them. If each limit began only with its turn, the last would answer after fifty limits.
  for (int i = 0; i < 50; ++i) replies.push_back(f.send("second_screen_action", kDisplay, "fullscreen"));
  ASSERT_TRUE(f.watched->wait_for_waiters(1));
  EXPECT_EQ(f.app.tasks_running(), 1);
  f.watched->advance(lib::kFullscreenLimit);
  ASSERT_TRUE(f.app.settle());
  for (const auto& reply : replies) EXPECT_EQ(reply->error, "Fullscreen unavailable.");
  // Only the first toggle reached the window; the other 49 ran out of time in the queue, and a
  // late one must not switch the window after its page was told it failed.
  EXPECT_EQ(display->operations_named("set_fullscreen"), std::vector<std::string>{"set_fullscreen(true)"});
  // The entry for the window's queue is gone once its last action has answered, so windows that
  // come and go do not pile up in the state.
  EXPECT_TRUE(f.app.state<lib::HostState>().window_lines.snapshot().empty());
}

}  // namespace
}  // namespace kv3::second_screen
