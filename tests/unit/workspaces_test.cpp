/*
 * Runs the workspace commands by name, as a page would, and checks their replies, the windows
 * built and the state left behind. A call carries the label of the window it comes from, and that
 * label decides whether it is allowed and, for stations, which workspace is meant. Recovery
 * destroys a window marked as failed, waits until its label is free and builds a new one; the
 * marks and the list of built specs show how far it got. Start-up full screen keeps the earlier
 * state under the window's label until it is restored.
 */
#include <gtest/gtest.h>

#include "shell/command_table.hpp"

#include <atomic>

#include "shell/inline_commands.hpp"
#include "lib/round_trip.hpp"
#include "shell/workspaces.hpp"
#include "lifecycle_fixture.hpp"

namespace kv3::lib {
namespace {

using test::LifecycleApp;

const std::string kId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
// The same id in upper case, for tests where the spelling has to be kept or has to count as a
// different id.
const std::string kUpperId = "6F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F";
const std::string kPilot =
    "The Public pilot uses QDR Corp public radio. Use ULMIX Zadider for your organization radio.";

Call call(std::string command, Json args, std::string label) {
  return {std::move(command), std::move(args), std::move(label)};
}
// A success is given a prefix, so it can't equal an expected message and the failure output still
// shows the reply.
std::string error_of(const Result<Reply>& r) { return r ? "null? " + r->dump() : r.error(); }

// The slug is compared exactly: another case, a space on either side or a shortened form is
// refused, not corrected. The refusals come before a window is built, which the spec count
// confirms.
TEST(OpenWorkspace, OpensThePublicWorkspaceOnlyAndOnlyForControls) {
  LifecycleApp f;
  auto open = [&](Json slug, std::string from = "controls") {
    return lib::run_named_command(f.app, "open_workspace", call("open_workspace", {{"slug", slug}}, from));
  };
  for (auto slug : {"QDR-CORP", " qdr-corp", "qdr-corp ", "alpha", "qdr"}) EXPECT_EQ(error_of(open(slug)), kPilot);
  EXPECT_TRUE(f.app.built_specs.size() == 1);  // `controls` only

  auto first = open("qdr-corp");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  ASSERT_EQ(f.app.built_specs.size(), 2u);
  EXPECT_EQ(f.app.built_specs[1].label, "workspace-qdr-corp");
  EXPECT_EQ(f.app.built_specs[1].url, LifecycleApp::page("/org/qdr-corp/kv-3"));

  ASSERT_TRUE(open("qdr-corp"));  // brought forward, not built again
  // An unchanged count proves that the open window was reused; the recorded focus call shows that
  // it was also brought forward.
  EXPECT_EQ(f.app.built_specs.size(), 2u);
  auto& ops = f.app.window("workspace-qdr-corp")->operations;
  EXPECT_NE(std::find(ops.begin(), ops.end(), "set_focus"), ops.end());

  EXPECT_EQ(error_of(open("qdr-corp", "workspace-qdr-corp")), kSoftwareUpdateOnly);
}

// The slug asked for is the one that is normally accepted, so the refusal can only come from the
// quit request opened just before.
TEST(OpenWorkspace, IsRefusedWhileAQuitIsAsked) {
  LifecycleApp f;
  f.open("workspace-alpha", "/org/alpha/kv-3");
  ASSERT_TRUE(prepare_request(f.app, std::nullopt, true, false));
  EXPECT_EQ(error_of(lib::run_named_command(f.app, "open_workspace", call("open_workspace", {{"slug", "qdr-corp"}}, "controls"))),
            "Finish the open restart or quit request before opening another workspace.");
}

// The arguments give only a kind and an id; the slug in the new label and address comes from the
// caller's label. An id is accepted in upper case and keeps its spelling in both places. One extra
// digit makes it 37 characters and invalid.
TEST(OpenMissionStation, OpensAStationOfTheCallingWorkspace) {
  LifecycleApp f;
  f.open("game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  f.open("workspace-alpha", "/org/alpha/app");
  auto station = [&](std::string kind, std::string id, std::string from = "game-overlay-qdr-corp") {
    return lib::run_named_command(f.app, "open_mission_station", call("open_mission_station", {{"kind", kind}, {"id", id}}, from));
  };

  auto opened = station("opord", kUpperId);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(f.app.built_specs.back().label, "station-qdr-corp__opord__" + kUpperId);
  EXPECT_EQ(f.app.built_specs.back().url, LifecycleApp::page("/org/qdr-corp/mission-station/opord/" + kUpperId));

  EXPECT_EQ(error_of(station("radio", kId)), "Choose a valid mission station.");
  EXPECT_EQ(error_of(station("mission", kId + "0")), "Choose a valid mission station.");
  EXPECT_EQ(error_of(station("mission", kId, "workspace-alpha")), "Workspace required");
  EXPECT_EQ(error_of(station("mission", kId, "controls")), "Workspace required");
}

// The limit counts station windows of every workspace together: of the eight opened here, four
// belong to alpha, and the caller from qdr-corp is still refused a ninth.
TEST(OpenMissionStation, AtMostEightStationWindowsAreOpen) {
  LifecycleApp f;
  f.open("workspace-qdr-corp", "/org/qdr-corp/kv-3");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // The first 35 characters of the id plus one digit from 0 to 7 give eight different ids of the
    // full 36.
    std::string id = kId.substr(0, 35) + std::to_string(i);
    ids.push_back(id);
    std::string slug = i % 2 ? "alpha" : "qdr-corp";  // counted over every workspace
    f.open("station-" + slug + "__briefing__" + id, "/org/" + slug + "/mission-station/briefing/" + id);
  }
  auto ask = [&](std::string id) {
    return lib::run_named_command(
        f.app, "open_mission_station",
        call("open_mission_station", {{"kind", "briefing"}, {"id", id}}, "workspace-qdr-corp"));
  };
  EXPECT_EQ(error_of(ask(kUpperId)), "Close a station window before opening another.");
  // The lookup for an open station has to come before the limit; otherwise a station already on
  // screen could not be reached once eight are open. `ids[0]` belongs to qdr-corp because even
  // indexes do.
  auto again = ask(ids[0]);  // one of the eight comes forward
  ASSERT_TRUE(again) << again.error();
  auto& ops = f.app.window("station-qdr-corp__briefing__" + ids[0])->operations;
  EXPECT_NE(std::find(ops.begin(), ops.end(), "set_focus"), ops.end());
}

// One row of the recovery table: what exists beforehand, who asks for what, and the result
// expected.
struct RecoverCase {
  // Also used as the test's name, so it must be unique and made of letters, digits or underscores.
  std::string name;
  std::string caller;
  Json args;
  std::optional<std::string> window;       // label of a window that exists
  std::optional<std::string> window_page;  // its page
  std::set<std::string> failed;
  std::string reply;  // "null" or the message
  // Empty for a refusal; otherwise the path at which the new window must open.
  std::optional<std::string> rebuilt_at;
};
// GoogleTest finds this by argument lookup and prints the name in place of the struct's raw bytes.
void PrintTo(const RecoverCase& c, std::ostream* os) { *os << c.name; }

class Recover : public testing::TestWithParam<RecoverCase> {};

// Success and refusal are checked as wholes. After a success exactly one more window was built and
// no mark is left; after a refusal nothing was built, the marks are the same and the old window is
// still there.
TEST_P(Recover, ReplacesAFailedWindow) {
  const auto& c = GetParam();
  LifecycleApp f;
  if (c.window) f.open(*c.window, c.window_page);
  f.host_state().failed_labels.with([&](auto& s) { s = c.failed; });
  // Taken after the setup has opened its window, so that only windows built by the command are
  // counted.
  const auto built_before = f.app.built_specs.size();

  auto r = lib::run_named_command(f.app, "recover_workspace", call("recover_workspace", c.args, c.caller));
  EXPECT_EQ(r ? r->dump() : r.error(), c.reply);
  if (c.rebuilt_at) {
    ASSERT_EQ(f.app.built_specs.size(), built_before + 1);
    EXPECT_EQ(f.app.built_specs.back().url, LifecycleApp::page(*c.rebuilt_at));
    EXPECT_TRUE(f.host_state().failed_labels.snapshot().empty());
  } else {
    EXPECT_EQ(f.app.built_specs.size(), built_before);
    EXPECT_EQ(f.host_state().failed_labels.snapshot(), c.failed);  // left as it was, to try again
    if (c.window) {
      EXPECT_TRUE(f.app.window(*c.window));
    }
  }
}

const std::string kWs = "workspace-qdr-corp";
// Refusals come first, then rebuilds. A label left out or null means the workspace window. Radio
// displays and stations return to the page they were on, without query or fragment; the station's
// path is read from its page and not from its label, which is why one says "mission" and the other
// "opord". Other windows, and one whose page can't be read, go to the sign-in page. For the slug
// "qdr" that is "/auth/login", without the "/org/" part.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recover,
    testing::Values(
        RecoverCase{"OnlyControlsMayAsk", kWs, {{"slug", "qdr-corp"}}, kWs, "/org/qdr-corp/kv-3", {kWs},
                    std::string(kSoftwareUpdateOnly), {}},
        RecoverCase{"SlugMustBeASlug", "controls", {{"slug", "Qdr-corp"}}, {}, {}, {}, "Invalid organization", {}},
        RecoverCase{"LabelOfAnotherWorkspace", "controls", {{"slug", "qdr-corp"}, {"label", "radio-display-alpha"}},
                    {}, {}, {"radio-display-alpha"}, "Choose a matching ULMIX window.", {}},
        RecoverCase{"LabelOfNoWorkspace", "controls", {{"slug", "qdr-corp"}, {"label", "controls"}}, {}, {},
                    {"controls"}, "Choose a matching ULMIX window.", {}},
        RecoverCase{"NotMarkedFailed", "controls", {{"slug", "qdr-corp"}}, kWs, "/org/qdr-corp/kv-3",
                    {"workspace-alpha"}, "This workspace has not reported a rendering failure.", {}},
        RecoverCase{"WorkspaceIsRebuiltAtItsSignInPage", "controls", {{"slug", "qdr-corp"}, {"label", nullptr}}, kWs,
                    "/org/qdr-corp/kv-3", {kWs}, "null", "/org/qdr-corp/auth/login"},
        RecoverCase{"SiteRootSlugSignsInAtTheRoot", "controls", {{"slug", "qdr"}}, "workspace-qdr", "/org/qdr/kv-3",
                    {"workspace-qdr"}, "null", "/auth/login"},
        RecoverCase{"RadioDisplayKeepsItsPage", "controls",
                    {{"slug", "qdr-corp"}, {"label", "radio-display-qdr-corp"}}, "radio-display-qdr-corp",
                    "/org/qdr-corp/radio/display?theme=dark#top", {"radio-display-qdr-corp"}, "null",
                    "/org/qdr-corp/radio/display"},
        RecoverCase{"StationKeepsItsPage", "controls",
                    {{"slug", "qdr"}, {"label", "station-qdr__mission__" + kId}}, "station-qdr__mission__" + kId,
                    "/mission-station/opord/" + kId, {"station-qdr__mission__" + kId}, "null",
                    "/mission-station/opord/" + kId},
        RecoverCase{"GameOverlaySignsIn", "controls", {{"slug", "qdr-corp"}, {"label", "game-overlay-qdr-corp"}},
                    "game-overlay-qdr-corp", "/org/qdr-corp/game-overlay", {"game-overlay-qdr-corp"}, "null",
                    "/org/qdr-corp/auth/login"},
        RecoverCase{"UnreadablePageSignsIn", "controls", {{"slug", "qdr-corp"}, {"label", "radio-overlay-qdr-corp"}},
                    "radio-overlay-qdr-corp", std::nullopt, {"radio-overlay-qdr-corp"}, "null",
                    "/org/qdr-corp/auth/login"},
        RecoverCase{"MarkWithoutAWindowOpensANewOne", "controls", {{"slug", "qdr-corp"}}, {}, {}, {kWs}, "null",
                    "/org/qdr-corp/auth/login"}),
    [](const testing::TestParamInfo<RecoverCase>& info) { return info.param.name; });

// The mark may go only once the old window is really destroyed. If it were removed first, a failed
// attempt would leave a broken window that can no longer be recovered.
TEST(RecoverWorkspace, AWindowThatCannotBeDestroyedKeepsItsMark) {
  LifecycleApp f;
  f.open(kWs, "/org/qdr-corp/kv-3")->fail_operation("destroy");
  f.host_state().failed_labels.with([&](auto& s) { s.insert(kWs); });
  auto r = lib::run_named_command(f.app, "recover_workspace", call("recover_workspace", {{"slug", "qdr-corp"}}, "controls"));
  EXPECT_EQ(error_of(r), "The failed workspace could not close.");
  EXPECT_TRUE(f.app.window(kWs));
  EXPECT_EQ(f.host_state().failed_labels.snapshot(), std::set<std::string>{kWs});
}

TEST(RecoverWorkspace, AWindowStillThereAfter50LookupsIsReportedAndItsMarkIsGone) {
  LifecycleApp f;
  auto old = f.open(kWs, "/org/qdr-corp/kv-3");
  // Another window of that label is still listed once the old one is destroyed.
  old->on_event([&](const host::WindowEvent& e) {
    if (e.kind == host::WindowEvent::Kind::Destroyed) (void)f.app.build_window({.label = kWs});
  });
  f.host_state().failed_labels.with([&](auto& s) { s.insert(kWs); });

  std::atomic<bool> done = false;
  std::optional<Result<Reply>> reply;
  // The command pauses on the fake clock between lookups. Run on this thread it would wait for an
  // advance that nobody could make, so it runs as a task.
  f.app.tasks().spawn([&] {
    reply = lib::run_named_command(f.app, "recover_workspace", call("recover_workspace", {{"slug", "qdr-corp"}}, "controls"));
    // Set after `reply` is written; the atomic makes the reply visible to the loop's thread once
    // it reads true.
    done = true;
  });
  while (!done) {
    // Time moves one pause at a time, and only when the command is really waiting. The 20 ms limit
    // keeps this thread from blocking, so it goes on pumping the app while the task needs it.
    if (f.clock->wait_for_waiters(1, std::chrono::milliseconds(20))) f.clock->advance(kGonePause);
    f.app.pump();
  }
  EXPECT_EQ(error_of(*reply), "The failed workspace is still closing. Try again.");
  EXPECT_GE(f.clock->now().time_since_epoch(), kGoneLookups * kGonePause);
  // By now the mark is gone, so this call is refused before it reaches any wait and can run on
  // this thread.
  auto again = lib::run_named_command(f.app, "recover_workspace", call("recover_workspace", {{"slug", "qdr-corp"}}, "controls"));
  EXPECT_EQ(error_of(again), "This workspace has not reported a rendering failure.");
}

// Entries are sorted by slug, not by opening order, with the workspace window first within its
// slug. The sheet is left out because it is bound to no workspace.
TEST(GetWorkspaces, ListsWorkspaceBoundWindowsSortedBySlug) {
  LifecycleApp f;
  EXPECT_EQ(lib::run_named_command(f.app, "get_workspaces", call("get_workspaces", {}, "controls"))->dump(), "[]");
  EXPECT_EQ(error_of(lib::run_named_command(f.app, "get_workspaces", call("get_workspaces", {}, "workspace-qdr-corp"))), kSoftwareUpdateOnly);

  f.open("workspace-qdr-corp", "/org/qdr-corp/kv-3");
  f.open("game-overlay-qdr-corp", "/org/qdr-corp/auth/login");
  f.open("station-qdr-corp__mission__" + kId, "/org/qdr-corp/mission-station/mission/" + kId);
  f.open("radio-display-qdr", "/radio/display");
  f.open("workspace-alpha", "/org/alpha/auth/login");
  f.open("radio-overlay-alpha", "/org/alpha/radio/overlay");
  f.open_plain("kv3-private-sheet-workspace-qdr-corp", "kv3://localhost/private-radio.html");
  // A failure mark outranks the state that the window's kind or page would give, so this overlay
  // is listed as "needs-attention" and not as "radio".
  f.host_state().failed_labels.with([](auto& s) { s.insert("radio-overlay-alpha"); });

  auto list = lib::run_named_command(f.app, "get_workspaces", call("get_workspaces", {}, "controls"));
  ASSERT_TRUE(list);
  const char* golden =
      R"([{"slug":"alpha","label":"workspace-alpha","title":"KV-3 — alpha","state":"sign-in"},)"
      R"({"slug":"alpha","label":"radio-overlay-alpha","title":"Radio overlay · KV-3 — alpha","state":"needs-attention"},)"
      R"({"slug":"qdr","label":"radio-display-qdr","title":"Radio display · KV-3 — QDR Group","state":"radio"},)"
      R"({"slug":"qdr-corp","label":"workspace-qdr-corp","title":"KV-3 — Public radio","state":"zadider"},)"
      R"({"slug":"qdr-corp","label":"game-overlay-qdr-corp","title":"Game overlay · KV-3 — Public radio","state":"zadider"},)"
      R"({"slug":"qdr-corp","label":"station-qdr-corp__mission__6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","title":"My Station · KV-3 — Public radio","state":"station"}])";
  // Compares the serialized text, so the order of the keys counts as well as their values. The
  // game overlay is on the sign-in page and still reads "zadider", unlike alpha's workspace
  // window, which reads "sign-in".
  EXPECT_EQ(list->dump(), golden);
}

struct FullScreenStep {
  bool active;
  std::string reply;
};

// The first call with true stores the window's state and the first with false puts it back.
// Running it from both starting states shows that the end restores and does not simply switch off.
TEST(StartupFullscreen, TurnsOnOnceAndRestoresTheEarlierState) {
  for (bool was_fullscreen : {false, true}) {
    LifecycleApp f;
    auto w = f.open("workspace-qdr-corp", "/org/qdr-corp/distress");
    if (was_fullscreen) {
      ASSERT_TRUE(w->set_fullscreen(true));
    }
    // The setup may have logged a `set_fullscreen` of its own, which would upset the count below.
    w->operations.clear();
    auto set = [&](bool active) {
      auto r = lib::run_named_command(f.app, "set_startup_fullscreen", call("set_startup_fullscreen", {{"active", active}}, w->label()));
      return r ? r->dump() : r.error();
    };
    EXPECT_EQ(set(true), "null");
    EXPECT_TRUE(*w->is_fullscreen());
    EXPECT_EQ(set(true), "null");  // changes nothing, keeps the first state
    EXPECT_EQ(set(false), "null");
    EXPECT_EQ(*w->is_fullscreen(), was_fullscreen);
    // Matches by prefix because the argument is part of the logged name, and a window that began
    // in full screen is set to true both times.
    auto sets = [&] {
      return std::count_if(w->operations.begin(), w->operations.end(),
                           [](auto& op) { return op.starts_with("set_fullscreen"); });
    };
    EXPECT_EQ(sets(), 2);  // on, then back
    EXPECT_EQ(set(false), "null");  // nothing to restore: the window is left alone
    EXPECT_EQ(sets(), 2);
    EXPECT_TRUE(f.host_state().fullscreen_restore.snapshot().empty());
  }
}

// Goes through the failures in the order the command would meet them, and checks after the failed
// changes that no stored state is left for a later call to restore.
TEST(StartupFullscreen, RefusalsAndFailures) {
  LifecycleApp f;
  auto overlay = f.open("game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  auto w = f.open("workspace-qdr-corp", "/org/qdr-corp/kv-3");
  auto set = [&](const std::string& label, bool active) {
    auto r = lib::run_named_command(f.app, "set_startup_fullscreen", call("set_startup_fullscreen", {{"active", active}}, label));
    return r ? r->dump() : r.error();
  };
  // An overlay names a workspace but is not a workspace window, so it gets the same refusal as
  // `controls`.
  EXPECT_EQ(set(overlay->label(), true), "Workspace required");
  EXPECT_EQ(set("controls", true), "Workspace required");

  w->fail_operation("is_fullscreen");
  EXPECT_EQ(set(w->label(), true), "Window state unavailable");
  // Passing false lifts the simulated failure, so that the next call gets past the state lookup
  // and fails at the change itself.
  w->fail_operation("is_fullscreen", false);
  w->fail_operation("set_fullscreen(true)");
  EXPECT_EQ(set(w->label(), true), "Full screen unavailable");
  EXPECT_TRUE(f.host_state().fullscreen_restore.snapshot().empty());
  w->fail_operation("set_fullscreen(true)", false);

  // This has to succeed, since the restore below needs a stored state. The window began out of
  // full screen, so restoring it calls `set_fullscreen(false)`, the operation made to fail next.
  ASSERT_EQ(set(w->label(), true), "null");
  w->fail_operation("set_fullscreen(false)");
  EXPECT_EQ(set(w->label(), false), "Window state unavailable");
  // The stored state is given up even though the restore failed, so a further call with false has
  // nothing left to restore.
  EXPECT_TRUE(f.host_state().fullscreen_restore.snapshot().empty());

  // With no readable page the label alone is not enough, and the message differs from the one for
  // a window of the wrong kind.
  w->set_url(std::nullopt);
  EXPECT_EQ(set(w->label(), false), "Workspace unavailable");
}

}  // namespace
}  // namespace kv3::lib
