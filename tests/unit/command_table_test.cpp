/*
 * Sends commands by name, with JSON arguments and a window label, to a fake app and checks what
 * comes back: a value, a text or an error, plus the window operations, events and opened addresses
 * it leaves behind. The fixture registers the shared states and builds two windows before a
 * request can be sent; its invoke helper then passes the request to handle_invoke, lets the tasks
 * finish and returns the recorded reply. Other tests need no app and compare the command table
 * with the access oracle and with the calls found in the page scripts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "config/access.hpp"
#include "config/local_assets.hpp"
#include "access_oracle.hpp"
#include "auth_broker/state.hpp"
#include "fake_host.hpp"
#include "game_companion/state.hpp"
#include "game_screen/state.hpp"
#include "game_view/state.hpp"
#include "lib/caller.hpp"
#include "lib/host_state.hpp"
#include "lib/round_trip.hpp"
#include "shell/command_table.hpp"
#include "shell/inline_commands.hpp"
#include "shell/page_scripts.hpp"
#include "shell/startup.hpp"
#include "memory_credential_store.hpp"
#include "paired/state.hpp"
#include "config/product.hpp"
#include "radio_view/state.hpp"
#include "rendering/state.hpp"
#include "second_screen/state.hpp"
#include "voice/state.hpp"

namespace kv3::lib {
namespace {

using host::fake::FakeApp;
using host::fake::RecordingResponder;

// The rest is appended as it stands, so it has to bring its own leading slash.
std::string service(std::string_view rest) { return "https://" + std::string(config::service_host()) + std::string(rest); }

// A window's show and focus requests, in order.
std::vector<std::string> reveals(const host::fake::FakeWindow& w) {
  std::vector<std::string> out;
  // Repeats are kept and other recorded operations dropped, so two reveals in a row show up as two
  // and a navigation in between does not disturb a comparison.
  for (const auto& op : w.operations)
    if (op == "show" || op == "set_focus") out.push_back(op);
  return out;
}

// Tests start with two open windows: "controls", hidden, and "workspace-qdr-corp", which shows the
// workspace's own page. Which of the two a request is sent from decides how the caller checks
// answer it.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared state objects, as start-up registers them (the sign-in on an in-memory store).
    auto broker = std::make_shared<auth_broker::BrokerState>();
    // The store is set before the broker is handed to the app, so no command can meet the broker
    // without it.
    broker->store = std::make_shared<test::MemoryCredentialStore>();
    app.manage(broker);
    register_states(app);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use both windows
    // without looking for them first.
    ASSERT_TRUE(app.build_window({.label = "controls", .url = "kv3://localhost/", .visible = false}));
    // The path matters as much as the label: ShowControls moves this window to another path of the
    // same organization and is then refused.
    ASSERT_TRUE(app.build_window({.label = "workspace-qdr-corp", .url = service("/org/qdr-corp/kv-3")}));
  }

  // Sends one request and waits for every task; the reply must have come exactly once.
  std::shared_ptr<RecordingResponder> invoke(const std::string& command, Json args, const std::string& label) {
    auto r = std::make_shared<RecordingResponder>();
    // An unknown label is allowed here. The request then goes out with an empty address, which is
    // how the tests call from a window that is gone.
    auto window = app.get_window(label);
    host::InvokeRequest request{command, std::move(args), label, window ? *window->url() : ""};
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the responder is still returned, possibly without a reply.
    EXPECT_TRUE(handle_invoke(app, request, r)) << command;
    // A command that runs as a task may reply after handle_invoke has returned, so the replies are
    // counted once the tasks have settled.
    EXPECT_TRUE(app.settle());
    EXPECT_EQ(r->sends, 1) << command;
    EXPECT_EQ(r->extra_replies(), 0) << command;
    return r;
  }

  // The open request, if there is one, is settled with false first and the waiters are awaited
  // second. In the other order a waiter for that request could still be waiting for its answer.
  // The app is a member and is destroyed after this, when the count has reached zero.
  void TearDown() override {
    // No round-trip waiter may outlive the app.
    if (auto open = app.state<HostState>().open_request.snapshot()) settle_request(app, open->request_id, false);
    EXPECT_TRUE(app.run_until([] { return running_waiters() == 0; }));
  }

  FakeApp app;
};

// A valid value for every argument kind, so that each command gets past decoding.
Json valid_args(const CommandSpec& spec) {
  // Starts as an object, so a command without arguments is sent {} and not null.
  Json args = Json::object();
  for (const auto& a : spec.args) {
    switch (a.kind) {
      case ArgKind::Text:
        // Enough for decoding, not necessarily for the body, which may still refuse "x". A test
        // that uses these values must therefore expect an error reply as well as a value.
        args[a.key] = "x";
        break;
      case ArgKind::Bool:
        args[a.key] = true;
        break;
      case ArgKind::Record:
        args[a.key] = Json::object();
        break;
      case ArgKind::Value:
        // Null counts as given for this kind, but the key has to be there: companion_route decodes
        // with "args" null and fails when "args" is left out.
        args[a.key] = nullptr;
        break;
      default:
        break;  // optional: left out
    }
  }
  return args;
}

// What a command replies is not looked at here, just that one reply comes. Many are refused or
// fail with these arguments, and that counts as a reply too.
TEST_F(Handler, EveryCommandDispatchesAndRepliesOnce) {
  // The commands that run inside the handler, and those a window's page has
  // carried out one at a time; every other one is a task.
  const std::set<std::string_view> sync = {
      "show_controls", "open_downloads", "focus_workspace", "get_installation", "companion_status",
      "prepare_restart", "cancel_restart", "acknowledge_restart", "get_rendering_preferences",
      "set_gpu_acceleration", "restart_for_rendering", "game_overlay_action", "game_overlay_displays",
      "game_overlay_display", "game_overlay_shortcut", "game_overlay_screen_watch", "second_screen_displays",
      "broadcast_audio_owner", "close_private_radio"};
  const std::set<std::string_view> in_turn = {"radio_view_action", "second_screen_action"};
  for (const auto& spec : command_table()) {
    // Both bounds are tight: voice_join has 10 characters and get_rendering_preferences has 25. A
    // command with a shorter or longer name fails here until the bounds are moved.
    EXPECT_GE(spec.name.size(), 10u);
    EXPECT_LE(spec.name.size(), 25u);
    // An equality, so it works both ways: a Sync row missing from the set fails, and so does a
    // listed row that runs in another way. Changing how a command runs means changing these sets
    // too.
    EXPECT_EQ(spec.runs == Runs::Sync, sync.count(spec.name) == 1) << spec.name;
    EXPECT_EQ(spec.runs == Runs::InTurn, in_turn.count(spec.name) == 1) << spec.name;
    // Compares addresses, so the lookup must return the table's own row and not an equal copy. It
    // also catches a name used twice, since one lookup result can't be the address of both rows.
    EXPECT_EQ(find_command(spec.name), &spec);
    invoke(std::string(spec.name), valid_args(spec), "workspace-qdr-corp");
  }
}

// Who may call a command is decided for every row, in the access oracle that
// the access tests hold the resolved tables to: the table names exactly the
// oracle's commands, each once.
TEST(CommandTable, NamesTheCommandsTheAccessOracleDecidesOn) {
  // Multisets, so that repeats count. A name with two rows and one decision leaves one entry in
  // undecided_rows, where plain sets would call the two sides equal.
  std::multiset<std::string_view> rows, decided;
  for (const auto& spec : command_table()) rows.insert(spec.name);
  for (const auto& grant : oracle::kOwnGrants) decided.insert(grant.command);
  for (auto name : oracle::kRefusedEverywhere) decided.insert(name);
  std::vector<std::string_view> undecided_rows, decided_without_row;
  // set_difference needs sorted input, which iterating a multiset gives. It runs once in each
  // direction: first the rows without a decision, then the decisions without a row.
  std::ranges::set_difference(rows, decided, std::back_inserter(undecided_rows));
  std::ranges::set_difference(decided, rows, std::back_inserter(decided_without_row));
  // Compared with an empty vector instead of calling empty(), so that a failure prints the names
  // concerned.
  EXPECT_EQ(undecided_rows, std::vector<std::string_view>{});
  EXPECT_EQ(decided_without_row, std::vector<std::string_view>{});
}

// Every command the program's pages call by name (the bridge in service
// pages, the local pages) is a row of the table or a command of the host:
// a page calling a name no row has is refused at run time as not allowed.
TEST(CommandTable, EveryCommandThePagesCallIsOne) {
  std::vector<std::string> scripts{std::string(page_bridge_template())};
  for (const auto& entry : config::compiled_asset_table().entries) {
    if (!entry.key.ends_with(".js") && !entry.key.ends_with(".html")) continue;
    auto decoded = config::decode_asset(entry);
    // An asset that can't be decoded ends the test, because skipping it would also skip the calls
    // in it.
    ASSERT_TRUE(decoded) << entry.key;
    scripts.push_back(std::move(*decoded));
  }
  // Finds calls whose first argument is a quoted literal: invoke("voice_join" yields voice_join. A
  // name held in a variable is not seen, nor one with digits or capitals. A page that calls
  // through a new helper function needs that function's name added here, or its calls go
  // unchecked.
  const std::regex named_call(R"re(\b(?:invoke|call|pairedCall|invokeCompanion|routeCompanion)\(\s*["']([a-z_.]+)["'])re");
  std::set<std::string> called;
  for (const auto& script : scripts)
    for (std::sregex_iterator it(script.begin(), script.end(), named_call), end; it != end; ++it)
      called.insert((*it)[1].str());
  // Names from the bridge, each local page and the host's own, so that the pattern still finds calls.
  for (const char* name : {"voice_join", "game_session_logs", "open_workspace", "private_radio", "updater.check"})
    EXPECT_TRUE(called.count(name)) << name;
  // The host's commands have no row in this table, so a name missing from the table must be looked
  // up here before it counts as unknown.
  const auto& host_commands = config::host_command_names();
  for (const auto& name : called)
    EXPECT_TRUE(find_command(name) || std::ranges::find(host_commands, name) != host_commands.end()) << name;
}

// Each row's caller column refuses before its body runs, with the check's own
// message: from a window that fails it, and from a window that is gone.
TEST_F(Handler, EveryCallerColumnRefusesBeforeTheBody) {
  // The workspace checks need a caller that exists and still fails them, and neither of the
  // fixture's two windows serves for all of them.
  ASSERT_TRUE(app.build_window({.label = "game-overlay-qdr-corp", .url = service("/org/qdr-corp/kv-3")}));
  struct Expected {
    const char* failing_caller;
    std::string_view message;
    std::string_view when_gone;  // from "workspace-gone", a window that does not exist
  };
  // The map's when_gone views point into this string, so it must stay alive as long as the map is
  // used.
  const std::string gone = "The calling window is no longer open.";
  // Controls and PrivateRadioSheet have the same message in both columns; the other checks tell a
  // window of the wrong kind from one that is gone.
  const std::map<CallerCheck, Expected> expected = {
      {CallerCheck::Controls, {"workspace-qdr-corp", kSoftwareUpdateOnly, kSoftwareUpdateOnly}},
      {CallerCheck::ControlsWindow, {"workspace-qdr-corp", kSoftwareUpdateOnly, gone}},
      {CallerCheck::Workspace, {"game-overlay-qdr-corp", kWorkspaceRequired, kWorkspaceUnavailable}},
      {CallerCheck::WorkspaceWindow, {"game-overlay-qdr-corp", kWorkspaceRequired, gone}},
      {CallerCheck::ControlsOrWorkspace, {"game-overlay-qdr-corp", kWorkspaceRequired, gone}},
      {CallerCheck::RadioPage, {"game-overlay-qdr-corp", kWorkspaceRequired, gone}},
      {CallerCheck::Overlay, {"workspace-qdr-corp", kOpenOverlayFirst, kWorkspaceUnavailable}},
      {CallerCheck::OverlayWindow, {"workspace-qdr-corp", kOpenOverlayFirst, kWorkspaceUnavailable}},
      {CallerCheck::PrivateRadioSheet, {"workspace-qdr-corp", kNotASheet, kNotASheet}},
  };
  std::set<std::string_view> unchecked;
  for (const auto& spec : command_table()) {
    if (spec.caller == CallerCheck::None) {
      unchecked.insert(spec.name);
      continue;
    }
    // at() throws for a check that has no entry, so a new CallerCheck fails the test until its
    // failing caller and messages are added to the map.
    const Expected& e = expected.at(spec.caller);
    // Valid arguments rule out a decoding error, so the message compared is that of the caller
    // check.
    EXPECT_EQ(invoke(std::string(spec.name), valid_args(spec), e.failing_caller)->error, e.message) << spec.name;
    EXPECT_EQ(invoke(std::string(spec.name), valid_args(spec), "workspace-gone")->error, e.when_gone) << spec.name;
  }
  // Only the pairing commands that refuse in this edition and voice_join,
  // which keeps its own order of checks, go without the column's check.
  EXPECT_EQ(unchecked, (std::set<std::string_view>{"companion_host", "companion_pair", "companion_route",
                                                    "companion_status", "voice_join"}));
}

TEST_F(Handler, NearMissesNeverReachACommand) {
  // A capital, a trailing or leading space, a missing last letter, all capitals and the empty
  // name: the lookup neither trims nor folds case, and it takes no prefix.
  for (const char* name : {"Voice_join", "voice_join ", " voice_join", "voice_joi", "VOICE_JOIN", ""}) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(handle_invoke(app, {name, Json::object(), "workspace-qdr-corp", ""}, r)) << name;
    EXPECT_EQ(find_command(name), nullptr);
    // For an unknown name handle_invoke returns false and leaves the responder alone. A reply here
    // would be a second one, since the caller of handle_invoke answers in that case.
    EXPECT_EQ(r->sends, 0);
    // Through the host's handler the page still gets its one answer.
    invoke_handler()(app, {name, Json::object(), "workspace-qdr-corp", ""}, r);
    EXPECT_EQ(r->error, "Command " + std::string(name) + " not allowed by ACL");
  }
  // The length of 11 takes in the NUL after the ten letters. A comparison that stopped at the NUL
  // would take this for voice_join.
  EXPECT_FALSE(handle_invoke(app, {std::string("voice_join\0", 11), {}, "workspace-qdr-corp", ""},
                             std::make_shared<RecordingResponder>()));
}

// An argument error must name both the key and the command. The number cases mark the limits:
// "since" refuses -1, 1.5, the string "1" and even 1.0, which is whole but a floating-point value,
// while "revision" and "frequencyHundredths" refuse 4294967296, one more than 32 unsigned bits
// hold.
TEST_F(Handler, ArgumentsOfTheWrongKindFailBeforeTheBody) {
  const struct {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"focus_workspace", Json::object(), "label"},
      {"focus_workspace", {{"label", 5}}, "label"},
      {"focus_workspace", {{"label", nullptr}}, "label"},
      {"show_controls", {{"section", 5}}, "section"},
      {"acknowledge_restart", {{"id", "x"}, {"allowed", "true"}}, "allowed"},
      {"acknowledge_restart", {{"allowed", true}}, "id"},
      {"game_status", {{"profileId", "p"}, {"handle", "h"}, {"since", -1}}, "since"},
      {"game_status", {{"profileId", "p"}, {"handle", "h"}, {"since", 1.5}}, "since"},
      {"game_status", {{"profileId", "p"}, {"handle", "h"}, {"since", 1.0}}, "since"},
      {"game_status", {{"profileId", "p"}, {"handle", "h"}, {"since", "1"}}, "since"},
      {"game_status", {{"profileId", "p"}, {"since", 1}}, "handle"},
      {"game_session_logs", {{"profileId", "p"}, {"handle", "h"}, {"offset", 2.5}}, "offset"},
      {"game_change", {{"profileId", "p"}, {"handle", "h"}, {"action", "watch"}, {"value", 1}}, "value"},
      {"game_overlay_action", {{"action", "fit"}, {"width", "1"}}, "width"},
      {"voice_join", Json::object(), "scope"},
      {"voice_join", {{"scope", "radio"}}, "scope"},
      {"voice_join", {{"scope", {{"organizationOnly", nullptr}}}}, "scope"},
      {"voice_join", {{"scope", {{"frequencyHundredths", 4294967296}}}}, "scope"},
      {"voice_join", {{"scope", {{"extra", 1}}}}, "scope"},
      {"voice_join", {{"scope", Json::array({"mission"})}}, "scope"},
      {"voice_control", Json::object(), "command"},
      {"private_radio", {{"action", "select"}, {"netId", "not-a-uuid"}}, "netId"},
      {"private_radio", {{"action", "list"}, {"revision", 4294967296}}, "revision"},
      {"private_radio", {{"action", "list"}, {"text", 7}}, "text"},
      {"companion_pair", {{"invitation", 5}}, "invitation"},
      {"companion_route", {{"operation", "x"}}, "args"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args, "controls");
    // Fatal, because the next lines dereference the error.
    ASSERT_TRUE(r->error) << c.command;
    // Searched for with its quotation marks, so that a short key such as id is not found inside a
    // longer word.
    EXPECT_NE(r->error->find(std::string("\"") + c.key + "\""), std::string::npos) << *r->error;
    EXPECT_NE(r->error->find(c.command), std::string::npos) << *r->error;
  }
  // The same kinds, well formed, pass decoding.
  const struct {
    // These go through decode_args alone and no body runs. They show the other side of the limits:
    // the largest 64-bit unsigned number for "since", null for optional values, a scope written as
    // an array by position, and a netId in braces and capitals.
    const char* command;
    Json args;
  } good[] = {
      {"game_status", {{"profileId", "p"}, {"handle", "h"}, {"since", nullptr}, {"readLocation", nullptr}}},
      {"game_status", {{"profileId", "p"}, {"handle", "h"}, {"since", 18446744073709551615u}}},
      {"voice_join", {{"scope", {{"source", "mission"}, {"sourceId", "x"}, {"netIds", {"a"}}}}}},
      {"voice_join", {{"scope", Json::array({nullptr, nullptr, true})}}},
      {"private_radio", {{"action", "select"}, {"netId", "{123E4567-E89B-12D3-A456-426614174000}"}}},
      {"companion_route", {{"operation", "x"}, {"args", nullptr}}},
  };
  // The lookup result is dereferenced unchecked, so a command in this list must be a row of the
  // table.
  for (const auto& c : good) EXPECT_TRUE(decode_args(*find_command(c.command), c.args)) << c.command;
  // No side effect: the window named by a bad call was neither shown nor focused.
  EXPECT_TRUE(reveals(*app.window("workspace-qdr-corp")).empty());
  EXPECT_TRUE(reveals(*app.window("controls")).empty());
}

TEST_F(Handler, ShowControls) {
  auto controls = app.window("controls");
  auto r = invoke("show_controls", Json::object(), "controls");
  EXPECT_EQ(r->value, Json(nullptr));
  EXPECT_EQ(reveals(*controls), (std::vector<std::string>{"show", "set_focus"}));
  // Without a section the window is revealed but no event is sent to its page.
  EXPECT_TRUE(app.host_events.empty());

  invoke("show_controls", {{"section", "updates"}}, "controls");
  ASSERT_EQ(app.host_events.size(), 1u);
  EXPECT_EQ(app.host_events[0].label, "controls");
  EXPECT_EQ(app.host_events[0].event, "ulmix:native-section");
  EXPECT_EQ(app.host_events[0].payload, Json("updates"));
  // An unknown section is not an error: the reply is still null, but no event goes out and the
  // count stays at 1.
  r = invoke("show_controls", {{"section", "elsewhere"}}, "controls");
  EXPECT_EQ(r->value, Json(nullptr));
  EXPECT_EQ(app.host_events.size(), 1u);

  // From a workspace window: only while it shows its own page.
  controls->operations.clear();
  r = invoke("show_controls", {{"section", "about"}}, "workspace-qdr-corp");
  EXPECT_EQ(r->value, Json(nullptr));
  EXPECT_EQ(reveals(*controls), (std::vector<std::string>{"show", "set_focus"}));
  controls->operations.clear();
  // The label stays the same and just the address changes, so the refusal that follows comes from
  // the page shown. It also comes before the reveal: controls records neither show nor focus.
  app.window("workspace-qdr-corp")->set_url(service("/org/qdr-corp/settings"));
  r = invoke("show_controls", {{"section", "about"}}, "workspace-qdr-corp");
  EXPECT_EQ(r->error, "Workspace required");
  EXPECT_TRUE(reveals(*controls).empty());
  // One event for "updates" and one for the accepted "about"; the refused call added none.
  EXPECT_EQ(app.host_events.size(), 2u);

  // Reveal failures are ignored.
  app.window("workspace-qdr-corp")->set_url(service("/org/qdr-corp/kv-3"));
  controls->fail_operation("show");
  EXPECT_EQ(invoke("show_controls", Json::object(), "controls")->value, Json(nullptr));
}

// The cases share one target window, so what they do to it adds up and their order matters for the
// final comparison.
TEST_F(Handler, FocusWorkspace) {
  ASSERT_TRUE(app.build_window({.label = "radio-display-qdr-corp", .url = service("/org/qdr-corp/radio/display")}));
  auto target = app.window("radio-display-qdr-corp");
  const struct {
    const char* label;
    const char* from;
    const char* failing;  // operation of the target that fails
    // No value means the command must succeed, with a null reply.
    std::optional<std::string> error;
  } cases[] = {
      {"controls", "controls", nullptr, "Choose an ULMIX window."},
      {"kv3-private-sheet-workspace-qdr-corp", "controls", nullptr, "Choose an ULMIX window."},
      {"workspace-elsewhere", "controls", nullptr, "This window is already closed."},
      {"radio-display-qdr-corp", "workspace-qdr-corp", nullptr, "This action belongs to Software Update."},
      {"radio-display-qdr-corp", "controls", "show", "The window could not be shown."},
      {"radio-display-qdr-corp", "controls", "set_focus", "The window could not be focused."},
      {"radio-display-qdr-corp", "controls", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.failing) target->fail_operation(c.failing);
    auto r = invoke("focus_workspace", {{"label", c.label}}, c.from);
    EXPECT_EQ(r->error, c.error) << c.label;
    if (!c.error) {
      EXPECT_EQ(r->value, Json(nullptr));
    }
    // Switched off again, or the failure would carry over into the following cases.
    if (c.failing) target->fail_operation(c.failing, false);
  }
  // The failing show and focus requests are not carried out.
  EXPECT_EQ(reveals(*target), (std::vector<std::string>{"show", "show", "set_focus"}));
}

TEST_F(Handler, InstallationDownloadsAndPairing) {
  auto r = invoke("get_installation", Json::object(), "controls");
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
  // count too.
  EXPECT_EQ(r->text, R"({"platform":"linux","automaticUpdates":false})");
  EXPECT_EQ(invoke("get_installation", Json::object(), "workspace-qdr-corp")->error,
            "This action belongs to Software Update.");

  EXPECT_EQ(invoke("open_downloads", Json::object(), "controls")->value, Json(nullptr));
  EXPECT_EQ(app.opener_.opened, std::vector<std::string>{"https://" + std::string(config::download_host()) +
                                                          "/kv-3#download"});
  app.opener_.fail = true;
  EXPECT_EQ(invoke("open_downloads", Json::object(), "controls")->error, "Your browser could not be opened.");
  // The opener is still set to fail, so getting the caller's message and not the browser's shows
  // that the caller is checked first.
  EXPECT_EQ(invoke("open_downloads", Json::object(), "workspace-qdr-corp")->error,
            "This action belongs to Software Update.");
  // Just the first call is on record: the failed one is not noted and the refused one did not
  // reach the opener.
  EXPECT_EQ(app.opener_.opened.size(), 1u);

  // Pairing is off in this edition: every pairing command but stop refuses, from any window.
  const std::pair<const char*, Json> pairing[] = {{"companion_status", Json::object()},
                                                  {"companion_host", {{"address", "192.168.1.2"}}},
                                                  {"companion_pair", {{"invitation", "x"}}},
                                                  {"companion_route", {{"operation", "game_status"}, {"args", {}}}}};
  for (const char* from : {"controls", "workspace-qdr-corp"})
    for (const auto& [command, args] : pairing)
      EXPECT_EQ(invoke(command, args, from)->error,
                "Pair computers in ULMIX Zadider. KV-3 Public stays a local radio.")
          << command << " from " << from;
  // Stop has an ordinary caller check, so it succeeds from the workspace and is refused from
  // controls.
  EXPECT_EQ(invoke("companion_stop", Json::object(), "workspace-qdr-corp")->value, Json(nullptr));
  EXPECT_EQ(invoke("companion_stop", Json::object(), "controls")->error, "Workspace required");

  // A key a command does not read changes nothing.
  EXPECT_EQ(invoke("open_game_overlay", {{"configuration", {{"a", 1}}}}, "workspace-qdr-corp")->error,
            invoke("open_game_overlay", Json::object(), "workspace-qdr-corp")->error);
}

TEST_F(Handler, CallerWindowGoneAndThrowingBodies) {
  auto r = std::make_shared<RecordingResponder>();
  // Sent without the invoke helper and without settling: get_installation runs inside the handler,
  // so its reply is there on return. The result is true although the caller is refused, because it
  // tells that the name was known.
  EXPECT_TRUE(handle_invoke(app, {"get_installation", {}, "workspace-closed", ""}, r));
  EXPECT_EQ(r->error, "The calling window is no longer open.");

  // A row made up for this test and handed straight to run_command, as the table has no such
  // command. The exception must come back as a failed result and not leave run_command.
  CommandSpec throwing{"boom_command", {}, Runs::Sync,
                       [](host::App&, const Call&) -> Result<Reply> { throw std::runtime_error("x"); }};
  auto outcome = run_command(throwing, app, Call{"boom_command"});
  EXPECT_FALSE(outcome);
  // The wording is left open, but the message may not be empty.
  EXPECT_FALSE(outcome.error().empty());
}

}  // namespace
}  // namespace kv3::lib
