// Joining, controlling, changing the scope of, reporting and leaving a radio,
// with two workspaces, the fake service and the fake engine.
#include <gtest/gtest.h>

#include <fstream>

#include "radio_fixture.hpp"
#include "voice/audio_settings.hpp"
#include "voice/commands.hpp"
#include "voice/connect.hpp"
#include "kv3/base/uuid.hpp"
#include "shell/command_table.hpp"
#include "voice/events.hpp"

namespace kv3::voice {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;

// Tests count this event to show that a window heard of the end of its radio exactly once.
const Json kDisconnected = {{"kind", "disconnected"}};
const std::string kMissionId = "a8098c1a-f86e-11da-bd1a-00112444be1e";

// Two signed-in workspaces share one app, one service and one engine, because the app holds a
// single radio and much of what follows is about who owns it. The helpers call the command bodies
// directly with a window label, so the parsing of arguments is left out until the last test.
class RadioCommands : public test::RadioFixture {
 protected:
  void SetUp() override {
    open_workspace("alpha");
    open_workspace("beta");
    save_sign_in("alpha");
    save_sign_in("beta");
  }
  Result<Json> join(const std::string& slug, const Scope& scope = {}) {
    return voice_join_body(app, call("workspace-" + slug, "voice_join"), scope);
  }
  Result<Json> control(const std::string& slug, const Json& command) {
    return voice_control_body(app, call("workspace-" + slug, "voice_control"), command);
  }
  Result<Json> update(const std::string& slug, const Scope& scope) {
    return voice_update_scope_body(app, call("workspace-" + slug, "voice_update_scope"), scope);
  }
  Result<Json> status(const std::string& slug) { return voice_status_body(app, call("workspace-" + slug)); }
  Result<Json> leave(const std::string& slug) { return voice_leave_body(app, call("workspace-" + slug)); }
  // Counts the ticket requests that reached the service. An unchanged count shows that a refusal
  // came before a ticket was asked for.
  size_t ticket_count() { return service.requests_to(test::kTicketPath).size(); }
  // Searches from the newest request backwards. The result is JSON null when the engine got no
  // request of that kind.
  Json last_request_of(const std::string& kind) {
    auto all = engine.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)["kind"] == kind) return *it;
    return nullptr;
  }
  // Holds the next ticket answers until `release` is set.
  void hold_tickets() {
    // The handler blocks inside the service until the promise is set. A promise gives out its
    // future once, so a test can hold one ticket request this way and must call set_value() before
    // it waits for the command's result.
    service.route("POST", test::kTicketPath, [this](const test::RecordedRequest& r) {
      release_ticket.get_future().wait();
      return ticket_reply(r);
    });
  }
  std::promise<void> release_ticket;
};

TEST_F(RadioCommands, JoinFetchesATicketConnectsTheEngineAndStartsTheSession) {
  auto reply = join("alpha");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["connected"], true);
  EXPECT_EQ(current_radio_workspace(state()), "alpha");
  // The generation rises by one with each join, also when the same workspace joins again, as the
  // second half of this test shows.
  EXPECT_EQ(state().generation, 1u);
  EXPECT_EQ(state().ticket.snapshot(), "ticket-1");
  EXPECT_EQ(state().scope.snapshot(), Scope{});
  EXPECT_EQ(state().engine_state.snapshot()["connected"], true);

  auto session_id = ticket_bodies()[0]["sessionId"].get<std::string>();
  EXPECT_TRUE(is_uuid_text(session_id));
  // Index 14 is the first character of the third group (8 + 1 + 4 + 1), where a UUID keeps its
  // version. 4 marks a random one.
  EXPECT_EQ(session_id[14], '4');
  Json connect = last_request_of("connect");
  // The request id changes from call to call, so it is removed before the comparison. The rest is
  // compared as a whole, so an extra member would fail too, and members without a value must be
  // sent as null.
  connect.erase("requestId");
  EXPECT_EQ(connect, (Json{{"endpoint", test::kRadioOrigin}, {"kind", "connect"}, {"media", nullptr},
                           {"netId", nullptr}, {"participant", nullptr}, {"settings", nullptr}, {"ticket", "ticket-1"}}));
  // The session task runs in the background, so the test waits for it to park and does not look
  // just once.
  EXPECT_TRUE(wait_for_parks(1)) << "the session task runs";

  // Joining again from the same workspace replaces the session on the same engine.
  ASSERT_TRUE(join("alpha", {.organization_only = true}));
  EXPECT_EQ(state().generation, 2u);
  // The engine process is kept: a second connect goes to the one already running, with a new
  // ticket and a new session id.
  EXPECT_EQ(engine.starts(), 1);
  EXPECT_EQ(engine.request_kinds(), (std::vector<std::string>{"connect", "connect"}));
  EXPECT_NE(ticket_bodies()[1]["sessionId"], session_id);
}

TEST_F(RadioCommands, JoinRefusals) {
  // The window "controls" belongs to no workspace, so there is no organization to join a radio
  // for.
  EXPECT_EQ(voice_join_body(app, call("controls"), {}).error(), "Workspace required");
  EXPECT_EQ(join("alpha", {.net_ids = std::vector<std::string>{"net-1"}}).error(),
            "Choose an activity or organization radio.");
  // Both refusals come before the ticket request, so a bad call costs the service nothing.
  EXPECT_EQ(ticket_count(), 0u);

  ASSERT_TRUE(join("alpha"));
  EXPECT_EQ(join("beta").error(), "Leave the other organization's radio before joining this one.");
  EXPECT_EQ(ticket_count(), 1u);

  // A user who is transmitting keeps the session, whoever asks.
  state().engine_state.with([](Json& s) { s["transmitting"] = true; });
  EXPECT_EQ(join("alpha").error(), "Finish your transmission before switching radio sessions.");
  ASSERT_TRUE(leave("alpha"));
  // No radio is joined any more, so this refusal rests on the engine's state alone and not on who
  // owns a session. Leaving has reset that state, which is why the whole object is set again here.
  state().engine_state.with([](Json& s) { s = {{"transmitting", true}}; });
  EXPECT_EQ(join("beta").error(), "Finish your transmission before switching radio sessions.");
  EXPECT_EQ(ticket_count(), 1u);
}

TEST_F(RadioCommands, LeaveDuringTheTicketFetchCancelsTheJoin) {
  hold_tickets();
  auto joining = std::async(std::launch::async, [&] { return join("alpha"); });
  // The join must be waiting for its ticket before leave runs. Otherwise leave could come first
  // and find no join to cancel.
  ASSERT_TRUE(service.wait_for_requests(1));
  auto left = leave("alpha");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->is_null());
  release_ticket.set_value();
  auto joined = joining.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Radio connection cancelled.");
  EXPECT_FALSE(current_radio_workspace(state()));
  // The cancelled join notices the leave as soon as the ticket arrives, before it would start the
  // engine.
  EXPECT_EQ(engine.starts(), 0);
}

TEST_F(RadioCommands, AnEngineThatDoesNotAnswerTheConnectEndsTheRadio) {
  engine.instruct({{"connect", {{{"hold", true}}}}});
  auto joining = std::async(std::launch::async, [&] { return join("alpha"); });
  ASSERT_TRUE(engine.wait_for_requests(1));
  // The request has reached the engine, but the join must also be waiting on the fake clock.
  // Moving the clock earlier would let the time pass before the deadline is set, and the join
  // would then never time out.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(kReplyWait);
  auto joined = joining.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "The radio is not responding.");
  EXPECT_FALSE(current_radio_workspace(state()));
  // The window is told once that the radio ended, although the join never succeeded. A page that
  // already shows a connection in progress can then reset itself.
  EXPECT_EQ(count_events("workspace-alpha", kDisconnected), 1u);
  EXPECT_EQ(park_count(), 0) << "no session task";
}

TEST_F(RadioCommands, JoinSendsTheSavedAudioSettingsUnlessTheFileIsTooLarge) {
  ASSERT_TRUE(save_audio_settings(app, {{"inputDevice", "Mic"}}));
  ASSERT_TRUE(join("alpha"));
  EXPECT_EQ(last_request_of("connect")["settings"], (Json{{"inputDevice", "Mic"}}));
  // Written straight to the file, past save_audio_settings(), and 40,010 bytes long. Settings that
  // cannot be read do not block the radio: the join goes ahead and sends null for them.
  std::ofstream(app.paths().roaming_data / "voice-audio.json", std::ios::trunc)
      << "{\"pad\":\"" << std::string(40000, 'x') << "\"}";
  ASSERT_TRUE(join("alpha"));
  EXPECT_EQ(last_request_of("connect")["settings"], nullptr);
}

// Settings the engine reports are saved only when the connect request a
// (re)join would send with them fits the engine's limit; a join whose saved
// settings cannot fit any connect request fails before it spends a ticket.
TEST_F(RadioCommands, SettingsTooLargeForAConnectRequestAreNeitherSavedNorSent) {
  const Json saved = {{"inputDevice", "Mic"}};
  ASSERT_TRUE(save_audio_settings(app, saved));
  // Padded settings whose connect request, with this ticket answer, is `total` bytes.
  auto settings_for = [&](const Json& ticket_answer, size_t total) {
    Json settings = {{"pad", ""}};
    // The request is measured with an empty pad, and the pad then makes up the difference. If it
    // came to 200 bytes, a total of 16384 would need 16184 letters, as each "p" is one byte in
    // JSON. `total` must not be below the measured size, or the unsigned subtraction wraps.
    Json request = build_connect_request(app, ticket_answer, settings);
    // The finished request also carries an id. This filler has the 36 characters of a UUID in text
    // form, so the measured size is the real one.
    request["requestId"] = std::string(36, 'x');
    settings["pad"] = std::string(total - request.dump().size(), 'p');
    return settings;
  };
  auto reported = [&](const Json& settings) {
    engine.instruct({{"settings", {{{"reply", {{"settings", settings}}}}}}});
    return control("alpha", {{"kind", "settings"}});
  };

  // No radio joined: the members known without a ticket.
  EXPECT_EQ(reported(settings_for(Json(), 16385)).error(), "Invalid radio settings.");
  // The size is checked before the file is written, so the last good settings survive a refusal.
  EXPECT_EQ(read_audio_settings(app), saved);

  // Joined: the session's ticket answer counts too.
  ASSERT_TRUE(join("alpha"));
  Json answer = state().ticket_answer.snapshot();
  ASSERT_TRUE(answer.is_object());
  Json over = settings_for(answer, 16385);
  // The same settings fit when the ticket answer is left out. That proves that the refusal on the
  // next line comes from the members the joined session adds.
  ASSERT_TRUE(check_connect_request_fits(app, Json(), over)) << "fits without the ticket";
  EXPECT_EQ(reported(over).error(), "Invalid radio settings.");
  EXPECT_EQ(read_audio_settings(app), saved);
  // Exactly 16384 bytes pass and one more is refused, so the limit itself is allowed.
  Json at_limit = settings_for(answer, 16384);
  ASSERT_TRUE(reported(at_limit));
  EXPECT_EQ(read_audio_settings(app), at_limit);

  // Settings written by an older build (17,014 bytes, within the read limit).
  ASSERT_TRUE(leave("alpha"));
  std::ofstream(app.paths().roaming_data / "voice-audio.json", std::ios::trunc)
      << Json{{"pad", std::string(17000, 'p')}}.dump();
  // Both counts are taken before the attempt, since earlier steps have already used a ticket and
  // sent requests. The join has to stop before it adds to either.
  const size_t tickets = ticket_count(), connects = engine.request_kinds().size();
  auto refused = join("alpha");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Radio request too large");
  EXPECT_EQ(ticket_count(), tickets) << "no ticket spent";
  EXPECT_EQ(engine.request_kinds().size(), connects);
  EXPECT_FALSE(current_radio_workspace(state()));
}

TEST_F(RadioCommands, ControlKindsAndWhereTheyMayRun) {
  struct Case {
    Json command;
    std::string message;
  } refused[] = {
      {{{"kind", "Mute"}}, "This radio control is unavailable."},
      {{{"kind", 3}}, "Invalid radio control"},
      {"mute", "Invalid radio control"},
      {Json::object(), "Invalid radio control"},
      {{{"kind", "mute"}}, "Join this workspace's radio first."},
      {{{"kind", "receive-preset"}}, "Join this workspace's radio first."},
  };
  // The refusals fall into three groups: a kind that is not known ("Mute", as case matters), a
  // command without a string as its kind, and a known kind that needs a joined radio.
  for (const auto& c : refused) EXPECT_EQ(control("alpha", c.command).error(), c.message) << c.command.dump();
  EXPECT_EQ(engine.starts(), 0) << "refused controls never reach the engine";

  // The `fake` member tells the fake engine what to reply. Listing devices works without a radio
  // and is the first thing in this test to start the engine.
  auto devices = control("alpha", {{"kind", "devices"}, {"fake", {{{"reply", {{"devices", {"Mic"}}}}}}}});
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ((*devices)["devices"], (Json{"Mic"}));
  EXPECT_EQ(engine.request_kinds(), (std::vector<std::string>{"devices"}));

  ASSERT_TRUE(join("beta"));
  // While another workspace holds the radio, even a control that needs no session is refused, and
  // the message names the other owner. Mute keeps the message it gives when no radio is joined.
  EXPECT_EQ(control("alpha", {{"kind", "devices"}}).error(), "This radio belongs to another workspace.");
  EXPECT_EQ(control("alpha", {{"kind", "mute"}}).error(), "Join this workspace's radio first.");
  EXPECT_TRUE(control("beta", {{"kind", "mute"}, {"muted", true}}));
}

TEST_F(RadioCommands, OnScreenPushToTalkNeedsTheKeyboardFocus) {
  ASSERT_TRUE(join("alpha"));
  // A focus query that fails counts as not focused, so a doubtful answer cannot open the
  // microphone.
  app.window("workspace-alpha")->fail_operation("is_focused");
  EXPECT_EQ(control("alpha", {{"kind", "ptt"}, {"enabled", true}}).error(),
            "Focus KV-3 to use its on-screen push-to-talk.");
  app.window("workspace-alpha")->fail_operation("is_focused", false);
  auto unfocused = app.build_window({.label = "radio-display-alpha",
                                     .url = config::service_origin() + "/org/alpha/radio/display",
                                     .focus = false});
  ASSERT_TRUE(unfocused);
  auto from_display = [&](const Json& command) {
    return voice_control_body(app, call("radio-display-alpha"), command);
  };
  EXPECT_EQ(from_display({{"kind", "ptt"}, {"enabled", true}}).error(), "Focus KV-3 to use its on-screen push-to-talk.");
  // Releasing the button needs no focus. Otherwise a user who switched windows while talking could
  // not stop transmitting. The string "true" on the next line is not the boolean, so it does not
  // count as a press either.
  EXPECT_TRUE(from_display({{"kind", "ptt"}, {"enabled", false}}));
  EXPECT_TRUE(from_display({{"kind", "ptt"}, {"enabled", "true"}}));
  EXPECT_TRUE(control("alpha", {{"kind", "ptt"}, {"enabled", true}}));
}

TEST_F(RadioCommands, SettingsControlsSaveWhatTheEngineReports) {
  auto file = app.paths().roaming_data / "voice-audio.json";
  auto settings_control = [&](const Json& answer) {
    return control("alpha", {{"kind", "settings"}, {"fake", {{{"reply", answer}}}}});
  };
  // When the reply holds settings in two places, those inside `state` win: {"a":1} is saved and
  // not {"b":2}. The outer ones are used when `state` has none, and with neither the file stays as
  // it is.
  ASSERT_TRUE(settings_control({{"state", {{"settings", {{"a", 1}}}}}, {"settings", {{"b", 2}}}}));
  EXPECT_EQ(read_audio_settings(app), (Json{{"a", 1}}));
  ASSERT_TRUE(settings_control({{"state", {{"connected", false}}}, {"settings", {{"b", 2}}}}));
  EXPECT_EQ(read_audio_settings(app), (Json{{"b", 2}}));
  auto untouched = settings_control({{"ok", true}});
  ASSERT_TRUE(untouched);
  EXPECT_EQ((*untouched)["ok"], true);
  EXPECT_EQ(read_audio_settings(app), (Json{{"b", 2}}));

  // Without a folder the settings cannot be kept, and the control reports that as its own error,
  // although the engine did answer.
  app.paths_.roaming_data.clear();
  EXPECT_EQ(settings_control({{"settings", {{"c", 3}}}}).error(), "The radio settings folder is unavailable.");
}

TEST_F(RadioCommands, ScopeChangesStayWithinTheActivity) {
  Scope mission{"mission", kMissionId, false, std::vector<std::string>{test::kNetId}, std::nullopt};
  ASSERT_TRUE(join("alpha", mission));

  // A copy with another net and a frequency but the same source and source id, so it is still the
  // same activity and needs no new join.
  Scope more_nets = mission;
  more_nets.net_ids->push_back(kMissionId);
  more_nets.frequency_hundredths = 14250;
  auto changed = update("alpha", more_nets);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(state().scope.snapshot(), more_nets);
  EXPECT_EQ(state().ticket.snapshot(), "ticket-2");
  Json renew = last_request_of("renew");
  renew.erase("requestId");
  // The running session is renewed with the new ticket, and no second connect is sent.
  EXPECT_EQ(renew, (Json{{"action", "scope-change"}, {"kind", "renew"}, {"media", nullptr}, {"ticket", "ticket-2"}}));
  EXPECT_EQ(ticket_bodies()[1]["sessionId"], "fake-session") << "the session the engine reports";

  // Another activity and no activity at all both count as a change of activity, which needs a join
  // of its own.
  Scope other_activity = mission;
  other_activity.source_id = test::kNetId;
  Scope no_activity = mission;
  no_activity.source.reset();
  no_activity.source_id.reset();
  for (const auto& s : {other_activity, no_activity})
    EXPECT_EQ(update("alpha", s).error(), "Join the new activity's radio to change activities.");
  EXPECT_EQ(update("beta", mission).error(), "Join this workspace's radio first.");
  Scope invalid = mission;
  // Alpha is joined, so the scope alone causes this refusal. Its message is the same as the one
  // for a missing radio.
  invalid.frequency_hundredths = 200001;
  EXPECT_EQ(update("alpha", invalid).error(), "Join this workspace's radio first.");
  // A renewal needs the session id that the engine reports, so without one there is nothing to
  // renew.
  state().engine_state.with([](Json& s) { s.erase("sessionId"); });
  EXPECT_EQ(update("alpha", mission).error(), "Join a radio first.");
  // One ticket for the join and one for the change that worked. None of the five refusals asked
  // for another.
  EXPECT_EQ(ticket_count(), 2u);
}

TEST_F(RadioCommands, LeaveDuringAScopeChangeCancelsIt) {
  ASSERT_TRUE(join("alpha"));
  // Set after the join, whose own ticket must not be held. That ticket was the first request, so
  // the wait below is for the second.
  hold_tickets();
  auto changing = std::async(std::launch::async, [&] { return update("alpha", {.organization_only = true}); });
  ASSERT_TRUE(service.wait_for_requests(2));
  ASSERT_TRUE(leave("alpha"));
  release_ticket.set_value();
  EXPECT_EQ(changing.get().error(), "Radio request cancelled.");
  // No renew follows the connect: the late ticket is dropped and does not bring back a radio that
  // has ended.
  EXPECT_EQ(engine.request_kinds(), (std::vector<std::string>{"connect"}));
}

TEST_F(RadioCommands, LeaveEndsOnlyTheCallersRadio) {
  // A join that still waits for its ticket has no radio yet either, so leave cannot simply return
  // when it finds none. The rise by one shows that it ran to the end.
  uint64_t generation = state().generation;
  auto nothing = leave("alpha");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->is_null());
  EXPECT_EQ(state().generation, generation + 1) << "the session's end runs all the same";

  ASSERT_TRUE(join("beta"));
  // The refusal leaves the other workspace's session as it was, which the next line confirms.
  EXPECT_EQ(leave("alpha").error(), "This radio belongs to another workspace.");
  EXPECT_EQ(current_radio_workspace(state()), "beta");
  ASSERT_TRUE(leave("beta"));
  EXPECT_FALSE(current_radio_workspace(state()));
  EXPECT_TRUE(state().engine_state.snapshot().is_null());
  EXPECT_EQ(count_events("workspace-beta", kDisconnected), 1u);
}

TEST_F(RadioCommands, StatusOfTheCallersRadio) {
  ASSERT_TRUE(save_audio_settings(app, {{"volume", 7}}));
  auto idle = status("alpha");
  ASSERT_TRUE(idle);
  // Compared as text, so the order of the keys and the explicit nulls are part of the contract.
  // The saved preferences are there without any radio.
  EXPECT_EQ(idle->dump(),
            R"({"available":true,"engineVersion":"0.1.0-test","features":["duplex-v1","community-v1",)"
            R"("participant-enrollment-v1"],"inUseElsewhere":false,"managedMediaUnavailable":false,)"
            R"("preferences":{"volume":7},"protocol":2,"scope":null,"state":null})");

  // The flag comes from the ticket answer, so it has to be set before the join that fetches one.
  set_ticket_extra({{"managedMediaUnavailable", true}});
  ASSERT_TRUE(join("beta", {.organization_only = true}));
  auto elsewhere = status("alpha");
  // Another workspace learns that the radio is in use and nothing more: the state is null, and the
  // flag reads false although beta's session has it set.
  EXPECT_EQ((*elsewhere)["inUseElsewhere"], true);
  EXPECT_EQ((*elsewhere)["state"], nullptr);
  EXPECT_EQ((*elsewhere)["managedMediaUnavailable"], false);
  auto mine = status("beta");
  EXPECT_EQ((*mine)["inUseElsewhere"], false);
  EXPECT_EQ((*mine)["managedMediaUnavailable"], true);
  EXPECT_EQ((*mine)["scope"]["organizationOnly"], true);
  EXPECT_EQ((*mine)["state"]["sessionId"], "fake-session");

  // This build's own manifest: no engine.
  state().config.manifest = embedded_manifest();
  auto release = status("alpha");
  EXPECT_EQ((*release)["available"], false);
  EXPECT_EQ((*release)["engineVersion"], "0.1.0-preview.8");
  EXPECT_EQ((*release)["protocol"], 2);
  EXPECT_EQ((*release)["features"].size(), 16u);
  // Beta has to leave first. Otherwise alpha would be refused because of the other organization's
  // radio, and the missing engine would not be tested.
  ASSERT_TRUE(leave("beta"));
  EXPECT_EQ(join("alpha").error(), "This desktop build does not include the radio engine.");
  EXPECT_FALSE(current_radio_workspace(state()));
}

// An exception that leaves with() while the value is held makes the field unusable for later
// callers. It is therefore caught out here; caught inside the lambda, it would look like a normal
// return.
template <class T>
void make_unusable(Guarded<T>& field) {
  try {
    field.with([](T&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

TEST_F(RadioCommands, UnusableLocks) {
  ASSERT_TRUE(join("alpha"));
  make_unusable(state().engine_state);
  EXPECT_EQ(status("alpha").error(), "Radio unavailable");
  EXPECT_EQ(join("alpha").error(), "Radio unavailable");
  // Leave reports the error, but it still clears what it can reach and sends the one disconnected
  // event, so the workspace does not stay marked as joined.
  EXPECT_EQ(leave("alpha").error(), "Radio unavailable");
  EXPECT_FALSE(current_radio_workspace(state())) << "the fields before the unusable one are cleared";
  EXPECT_EQ(count_events("workspace-alpha", kDisconnected), 1u);

  // A valid id is stored before the field is made unusable. The null below then comes from the
  // field that cannot be read and not from an empty one, and the request is still built.
  state().private_net.with([](auto& n) { n = parse_uuid_text(test::kNetId); });
  make_unusable(state().private_net);
  EXPECT_EQ(build_connect_request(app, Json::object(), std::nullopt)["netId"], nullptr);
}

TEST_F(RadioCommands, TheTableRunsTheBodies) {
  auto* join_spec = lib::find_command("voice_join");
  ASSERT_TRUE(join_spec);
  // Going through the table adds the parsing of arguments, which turns down a field the scope does
  // not know and names it in the error.
  auto refused = lib::run_command(*join_spec, app, call("workspace-alpha", "voice_join", {{"scope", {{"channel", 1}}}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown field \"channel\""), std::string::npos) << refused.error();
  // A scope may also be given as an array, read by position: two nulls for the source and its id,
  // then true for `organization_only`.
  auto joined = lib::run_command(*join_spec, app, call("workspace-alpha", "voice_join", {{"scope", Json::array({nullptr, nullptr, true})}}));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(state().scope.snapshot()->organization_only, true);
  auto left = lib::run_command(*lib::find_command("voice_leave"), app, call("workspace-alpha", "voice_leave"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->is_null());
}

}  // namespace
}  // namespace kv3::voice
