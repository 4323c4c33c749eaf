// Forwarded actions of a paired second PC, run with the host window as the
// calling window: the member check, the argument readings, the refusals, the
// radio kinds let through, and the overlay layout written into the host page.
#include <gtest/gtest.h>

#include "config/product.hpp"
#include "game_fixture.hpp"
#include "lib/host_state.hpp"
#include "paired/actions.hpp"
#include "paired/state.hpp"
#include "shell/window_builder.hpp"
#include "voice/state.hpp"
#include "windows_fixture.hpp"

namespace kv3::paired {
namespace {

using Json = nlohmann::json;
using testing::kProfileId;

const std::string kMember = "Use the paired member’s RSI profile.";
const std::string kPtt = "Use your gaming-PC PTT binding. Audio audition and microphone capture also run on that PC only.";
// The scope a layout must name: the workspace slug, a colon, then the paired member's profile id.
// Refusals shows that the same slug with another member is turned down.
const std::string kScope = std::string("qdr-corp:") + kProfileId;

class ForwardedActions : public ::testing::Test, protected testing::CompanionApp {
 protected:
  // Both states are managed before the first dispatch, and the window is opened on the workspace's
  // kv-3 page, which the caller check demands of the host window.
  void SetUp() override {
    app.manage(std::make_shared<State>());
    app.manage(std::make_shared<voice::State>());
    auto built =
        app.build_window({.label = "workspace-qdr-corp", .url = config::service_origin() + "/org/qdr-corp/kv-3"});
    ASSERT_TRUE(built.ok());
    window = app.window("workspace-qdr-corp");
  }
  Result<Json> run(std::string_view operation, const Json& args = nullptr, const std::string& handle = "jon_arris") {
    return dispatch_paired_action(app, operation, args, window, kProfileId, handle);
  }
  // Turns a success into "(value ...)", a text that equals no refusal, so one EXPECT_EQ can tell a
  // wrong success from a wrong error and print either.
  static std::string error_of(const Result<Json>& r) { return r.ok() ? "(value " + r->dump() + ")" : r.error(); }
  static Json member(const std::string& handle, Json more = Json::object()) {
    more["profileId"] = kProfileId;
    more["handle"] = handle;
    return more;
  }
  std::shared_ptr<host::fake::FakeWindow> window;
};

TEST_F(ForwardedActions, FixedAnswersAndRefusals) {
  struct Case {
    std::string operation;
    Json args;
    std::string error;  // empty: the value {"alive": true}
  };
  // Operation names are matched exactly, so "GAME_STATUS" is refused even with a valid member, and
  // "pair" belongs to the session step and is not forwarded. The game_change cases carry a valid
  // member, so they get past the member check and fail on the action, whether it is absent or a
  // number.
  const Case cases[] = {
      {"ping", nullptr, ""},
      {"GAME_STATUS", member("jon_arris"), "This action is not available through the paired companion."},
      {"pair", nullptr, "This action is not available through the paired companion."},
      {"game_connect", nullptr,
       "Choose Game.log on the gaming PC, then return here. File dialogs are kept on that computer."},
      {"game_read_screen", nullptr,
       "Screen reading runs on the gaming PC. Open the relevant app there for an on-demand capture."},
      {"game_change", member("jon_arris"), "Choose a game action"},
      {"game_change", member("jon_arris", {{"action", 3}}), "Choose a game action"},
      {"voice_join", nullptr, "Invalid radio scope"},
      {"voice_join", Json{{"scope", "all"}}, "Invalid radio scope"},
      {"voice_update_scope", Json{{"scope", {{"netIds", 5}}}}, "Invalid radio scope"},
  };
  for (const auto& c : cases) {
    auto r = run(c.operation, c.args);
    if (c.error.empty()) EXPECT_EQ(error_of(r), "(value {\"alive\":true})") << c.operation;
    else EXPECT_EQ(error_of(r), c.error) << c.operation << " " << c.args.dump();
  }
}

TEST_F(ForwardedActions, MemberCheckComparesBothHandlesLowerCased) {
  struct Case {
    Json args;
    std::string pairing_handle;
    bool passes;
  };
  // Handles ignore case even beyond ASCII, as "ÄRRIS" against "ärris" shows, while the profile id
  // must match in full: dropping its first character and adding a "0" keeps the length but is
  // refused. The array holds both right values but has no named members.
  const Case cases[] = {
      {member("Jon_Arris"), "jon_arris", true},
      // The service keeps handles as written: the same capitals pass too.
      {member("Jon_Arris"), "Jon_Arris", true},
      {member("jon_arris"), "JON_ARRIS", true},
      {member("ÄRRIS"), "ärris", true},
      {member("jon_arri"), "jon_arris", false},
      {Json{{"profileId", kProfileId}}, "jon_arris", false},
      {Json{{"profileId", std::string(kProfileId).substr(1) + "0"}, {"handle", "jon_arris"}}, "jon_arris", false},
      {Json{{"profileId", "6F1C2D3E-4B5A-4968-8776-A5B4C3D2E1F0"}, {"handle", "jon_arris"}}, "jon_arris", false},
      {Json::array({kProfileId, "jon_arris"}), "jon_arris", false},
  };
  for (const auto& c : cases) {
    for (const char* op : {"game_status", "game_change", "game_session_logs"}) {
      auto r = run(op, c.args, c.pairing_handle);
      // Passing means only that the refusal is not the member one: game_change, for instance, goes
      // on to fail here because these arguments carry no action.
      if (c.passes) EXPECT_NE(error_of(r), kMember) << op << " " << c.args.dump() << " / " << c.pairing_handle;
      else EXPECT_EQ(error_of(r), kMember) << op << " " << c.args.dump();
    }
  }
}

TEST_F(ForwardedActions, GameStatusCountsThatAreNoCountReadAsAbsent) {
  auto full = run("game_status", member("jon_arris"));
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_TRUE(full->is_object());
  const Json revision = full->at("revision");
  EXPECT_TRUE(run("game_status", member("jon_arris", {{"since", revision}}))->is_null());
  // -1, "5", 1.5 and null are no unsigned whole numbers, so each is treated as if since had not
  // been sent, and the full status comes back instead of an error.
  for (const Json& since : {Json(-1), Json("5"), Json(1.5), Json(nullptr)}) {
    auto again = run("game_status", member("jon_arris", {{"since", since}}));
    ASSERT_TRUE(again.ok()) << since.dump();
    EXPECT_TRUE(again->is_object()) << since.dump();
  }
  // The host window off its page: the caller check's answer.
  window->set_url(config::service_origin() + "/org/qdr-corp/settings");
  EXPECT_EQ(error_of(run("game_status", member("jon_arris"))), "Workspace required");
}

TEST_F(ForwardedActions, RadioControlKindsLetThrough) {
  struct Case {
    Json command;
    bool allowed;
  };
  // ptt passes only with enabled set to the boolean false, so switching it off is forwarded while
  // switching it on is not; a missing flag or the number 0 is refused as well. Kinds are matched
  // with their case, and a command that is a bare string is refused.
  const Case cases[] = {
      {{{"kind", "ptt"}, {"enabled", false}}, true},
      {{{"kind", "mute"}}, true},
      {{{"kind", "binding-capture"}}, true},
      {{{"kind", "ptt"}, {"enabled", true}}, false},
      {{{"kind", "ptt"}}, false},
      {{{"kind", "ptt"}, {"enabled", 0}}, false},
      {{{"kind", "audition"}}, false},
      {{{"kind", "Mute"}}, false},
      {{{"kind", 5}}, false},
      {"mute", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_paired_voice_settings(c.command), c.allowed) << c.command.dump();
    auto r = run("voice_control", Json{{"command", c.command}});
    if (c.allowed) EXPECT_NE(error_of(r), kPtt) << c.command.dump();  // the radio's own answer
    else EXPECT_EQ(error_of(r), kPtt) << c.command.dump();
  }
  EXPECT_EQ(error_of(run("voice_control", Json::object())), kPtt);
  // The radio bodies answer for the host window's workspace.
  auto status = run("voice_status");
  EXPECT_TRUE(status.ok()) << error_of(status);
}

// ---- the overlay layout written into the host page ----

class ForwardedLayout : public ForwardedActions {
 protected:
  Status apply(const Json& configuration) { return apply_overlay_configuration(window, kProfileId, configuration); }
  // The list grows over a whole test and is not cleared between apply calls, so the sizes expected
  // below are running totals.
  std::vector<std::string> scripts() { return window->evaluated_scripts(); }
};

TEST_F(ForwardedLayout, OnlyTheLayoutKeysAreKept) {
  const char* kept[] = {"panelPrefs", "activityPanels", "backplate", "contrast", "typeface", "placementGuides",
                        "radioOnly", "width", "hudWidth", "positions", "fields", "textSize", "orientation", "tone",
                        "presentation", "insetX", "insetTop", "insetBottom", "anchors", "frame", "mode", "pins",
                        "hidden", "order", "opacity", "density"};
  Json prefs = Json::object();
  // The values are plain text even for width or positions, so the filter is seen to go by key and
  // not by the type of the value.
  for (const char* k : kept) prefs[k] = std::string("v-") + k;
  prefs["secretKnob"] = true;  // the 27th
  auto clean = sanitize_overlay_layout(prefs);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->size(), 26u);
  EXPECT_FALSE(clean->contains("secretKnob"));

  ASSERT_TRUE(apply({{"scope", kScope}, {"prefs", prefs}}).ok());
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0], layout_merge_script(*clean, "ulmix:instruments:v1:" + kScope));
  EXPECT_EQ(scripts()[0].find("secretKnob"), std::string::npos);

  // An empty layout, or one without any kept key, writes nothing.
  for (const Json& empty : {Json::object(), Json{{"secretKnob", 1}}}) {
    ASSERT_TRUE(apply({{"scope", kScope}, {"prefs", empty}}).ok());
    EXPECT_EQ(scripts().size(), 1u);
  }
}

TEST_F(ForwardedLayout, Refusals) {
  const std::string too_large = "Choose a MARKSPIRE layout smaller than 64 KB.";
  // The value alone fills 64,000 bytes and the wrapper {"positions":""} adds 16, so this layout
  // dumps to 64,016 and is over the limit.
  Json big = {{"positions", std::string(64'000, 'x')}};
  struct Case {
    Json configuration;
    std::string error;
  };
  // A missing scope, another member's scope and a configuration that is no object share one
  // refusal. Prefs that are no object get the size message, although both samples are tiny.
  const Case cases[] = {
      {{{"prefs", {{"width", 1}}}}, "Choose a layout for the paired member and workspace."},
      {{{"scope", "qdr-corp:someone-else"}}, "Choose a layout for the paired member and workspace."},
      {"text", "Choose a layout for the paired member and workspace."},
      {{{"scope", kScope}, {"prefs", "width=1"}}, too_large},
      {{{"scope", kScope}, {"prefs", Json::array()}}, too_large},
      {{{"scope", kScope}, {"prefs", big}}, too_large},
  };
  for (const auto& c : cases) {
    auto r = apply(c.configuration);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.configuration.dump().substr(0, 80);
  }
  EXPECT_TRUE(scripts().empty());
  // Just at the limit.
  Json limit = {{"positions", std::string(64'000 - 16, 'x')}};
  // 63,984 characters plus the 16 of the wrapper make exactly 64,000, which is still accepted; the
  // limit applies to the dumped text, not to the value.
  ASSERT_EQ(limit.dump().size(), 64'000u);
  EXPECT_TRUE(apply({{"scope", kScope}, {"prefs", limit}}).ok());
}

// Unknown values are skipped, not refused: apply succeeds and writes nothing for them.
TEST_F(ForwardedLayout, PresetAndAssignmentOnlyWhenRecognised) {
  const std::string id = "0B6E4D0C-6F0E-4B7B-9C55-5C2A9B3A1F10";
  ASSERT_TRUE(apply({{"scope", kScope},
                     {"preset", "Radio"},
                     {"assignment", {{"source", "opord"}, {"id", "not-a-uuid"}}}})
                  .ok());
  ASSERT_TRUE(apply({{"scope", kScope}, {"assignment", {{"source", "orders"}, {"id", id}}}}).ok());
  EXPECT_TRUE(scripts().empty());

  ASSERT_TRUE(apply({{"scope", kScope}, {"preset", "radio"}, {"assignment", {{"source", "opord"}, {"id", id}}}}).ok());
  ASSERT_EQ(scripts().size(), 2u);
  EXPECT_EQ(scripts()[0], "window.localStorage.setItem(\"ulmix:markspire-request:" + kScope +
                              "\", \"{\\\"preset\\\":\\\"radio\\\"}\");");
  // The stored value is JSON inside a JavaScript string, hence the doubled escaping, and
  // nlohmann::json sorts its keys into at, id, source. A browser sends no storage event to the
  // document that made the change, so the event dispatched in the same script is what can tell
  // this page.
  EXPECT_EQ(scripts()[1], "window.localStorage.setItem(\"ulmix:instruments-context:" + kScope +
                              "\", \"{\\\"at\\\":null,\\\"id\\\":\\\"" + id +
                              "\\\",\\\"source\\\":\\\"opord\\\"}\");"
                              "window.dispatchEvent(new Event(\"ulmix:assignment-changed\"));");
}

TEST_F(ForwardedLayout, UndeliveredScriptsAndTheStepsAlreadyDone) {
  // The failure stays switched on for the three calls that follow. Layout and preset share one
  // message, while the assignment has its own.
  window->fail_operation("eval");
  auto r = apply({{"scope", kScope}, {"prefs", {{"width", 1}}}});
  EXPECT_EQ(r.ok() ? "" : r.error(), "Gaming PC layout could not be applied");
  r = apply({{"scope", kScope}, {"preset", "work"}});
  EXPECT_EQ(r.ok() ? "" : r.error(), "Gaming PC layout could not be applied");
  r = apply({{"scope", kScope}, {"assignment", {{"source", "mission"}, {"id", kProfileId}}}});
  EXPECT_EQ(r.ok() ? "" : r.error(), "Gaming PC assignment could not be selected");
  // The host window off its page.
  window->fail_operation("eval", false);
  window->set_url(std::nullopt);
  // A configuration with nothing but a scope writes no script, yet a window without a URL is still
  // refused, so the page check does not depend on there being something to write.
  r = apply({{"scope", kScope}});
  EXPECT_EQ(r.ok() ? "" : r.error(), "Workspace unavailable");
}

TEST_F(ForwardedLayout, PageTextEntersScriptsAsEscapedJson) {
  const std::string tricky = "a\"b</script><script>alert(1)</script>\u2028c\\";
  ASSERT_TRUE(apply({{"scope", kScope}, {"prefs", {{"tone", tricky}}}}).ok());
  ASSERT_EQ(scripts().size(), 1u);
  const std::string s = scripts()[0];
  EXPECT_NE(s.find(R"("tone":"a\"b</script><script>alert(1)</script>\u2028c\\")"), std::string::npos) << s;
  EXPECT_EQ(s.find("\u2028"), std::string::npos);
}

}  // namespace
}  // namespace kv3::paired

namespace kv3::paired {
namespace {

// The overlay itself, opened from the host window after the layout steps.
struct OverlayHost : test::WindowsFixture {
  OverlayHost() {
    app->monitor_list = {{"", {0, 0}, {2560, 1440}, {0, 0}, {2560, 1440}, 1.0, true}};
    app->state<lib::HostState>().open_window = lib::build_workspace_window;
    app->manage(std::make_shared<State>());
    (void)app->build_window({.label = "workspace-qdr-corp", .url = service("/org/qdr-corp/kv-3")});
    window = app->window("workspace-qdr-corp");
  }
  Result<Json> open(const Json& args) {
    return dispatch_paired_action(*app, "open_game_overlay", args, window, kProfileId, "jon_arris");
  }
  std::shared_ptr<host::fake::FakeWindow> window;
};

TEST(ForwardedOverlay, OpensOnlyAfterEveryLayoutStepSucceeded) {
  OverlayHost f;
  auto refused = f.open({{"configuration", {{"scope", "qdr-corp:someone-else"}, {"preset", "work"}}}});
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "Choose a layout for the paired member and workspace.");
  EXPECT_FALSE(f.app->window("game-overlay-qdr-corp"));

  // Null arguments and a null configuration both mean that no layout is sent, which is no error.
  // The second round finds the overlay already open and still succeeds with null.
  for (const Json& args : {Json(nullptr), Json{{"configuration", nullptr}}}) {
    auto opened = f.open(args);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened->is_null());
    EXPECT_TRUE(f.app->window("game-overlay-qdr-corp"));
    EXPECT_TRUE(f.window->evaluated_scripts().empty()) << "nothing written";
  }

  // Empty prefs write nothing, so the single script is the preset's.
  auto with_preset = f.open({{"configuration", {{"scope", kScope}, {"preset", "comms"}, {"prefs", Json::object()}}}});
  ASSERT_TRUE(with_preset.ok()) << with_preset.error();
  EXPECT_EQ(f.window->evaluated_scripts().size(), 1u);
}

}  // namespace
}  // namespace kv3::paired
