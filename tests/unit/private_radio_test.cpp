// The private nets command: who may call it, what it checks and in which
// order, and what reaches the engine, on the fake host with the fake engine.
#include <gtest/gtest.h>

#include "radio_fixture.hpp"
#include "shell/command_table.hpp"
#include "voice/commands.hpp"
#include "voice/private_nets.hpp"

namespace kv3::voice {
namespace {

const std::string kSheet = "kv3-private-sheet-workspace-alpha";
const std::string kSheetPage = "kv3://localhost/private-radio.html";
const std::string kChanged = "The radio connection changed. Refresh Private Radio.";
const std::string kUnavailable = "This private radio action is unavailable.";

// Each test starts with alpha signed in and its sheet open, but with the radio not yet joined.
// Tests that need a connection call join() themselves, which leaves the unconnected cases
// testable.
class PrivateRadio : public test::RadioFixture {
 protected:
  void SetUp() override {
    open_workspace("alpha");
    save_sign_in("alpha");
    open_sheet(kSheet, kSheetPage);
  }
  void open_sheet(const std::string& label, const std::string& url) {
    ASSERT_TRUE(app.build_window({.label = label, .url = url}));
  }
  // A successful join reply does not yet prove a connection, so this pumps the app until the
  // stored engine state says connected. The is_object check comes first because value() throws on
  // JSON that is not an object.
  void join() {
    auto joined = voice_join_body(app, call("workspace-alpha", "voice_join"), {});
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE(app.run_until([&] {
      return state().engine_state.with([](Json& s) { return s.is_object() && s.value("connected", false); });
    }));
  }
  // Goes through the command table with the label as the calling window, so the caller checks run
  // as well as the command itself.
  Result<lib::Reply> run(Json args, const std::string& label = kSheet) {
    return lib::run_named_command(app, "private_radio", call(label, "private_radio", std::move(args)));
  }
  // The context is the current generation as decimal text. It is read anew at each use, because
  // leaving and joining make an earlier value stale.
  std::string context() { return std::to_string(state().generation.load()); }
  // Collects copies of the two participant kinds and skips other engine traffic such as connect.
  // Comparing its size before and after a call shows whether a refused call still reached the
  // engine.
  std::vector<Json> participant_requests() {
    std::vector<Json> out;
    for (auto& r : engine.requests())
      if (r["kind"] == "participant" || r["kind"] == "participant-select") out.push_back(r);
    return out;
  }
  // The engine's next participant answer carries `result`.
  void engine_result(const Json& result) { engine.instruct({{"participant", {{{"reply", {{"result", result}}}}}}}); }
};

TEST_F(PrivateRadio, ListGivesTheContextAndActionsCarryIt) {
  join();
  // The engine's answer brings a context of its own, which the command must replace with the real
  // one.
  engine_result({{"rooms", Json::array()}, {"selected", nullptr}, {"context", "spoofed"}});
  auto list = run({{"action", "list"}});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["context"], context());
  EXPECT_EQ((*list)["workspace"], "alpha");
  EXPECT_EQ((*list)["rooms"], Json::array());

  // Every participant request holds all seven members; ids go on lower-case hyphenated.
  engine_result({{"code", "INV"}});
  // The id is given in braces and upper case, and has to reach the engine in the form of
  // test::kNetId.
  auto invite = run({{"action", "invite"}, {"context", context()}, {"netId", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}});
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(*invite, lib::Reply({{"code", "INV"}}));
  auto sent = participant_requests().back();
  // The request id is dropped so that the rest can be compared as a whole, including the members
  // that must be present as null.
  sent.erase("requestId");
  EXPECT_EQ(sent, Json({{"account", nullptr}, {"action", "invite"}, {"fingerprint", nullptr}, {"kind", "participant"},
                        {"netId", test::kNetId}, {"revision", nullptr}, {"text", nullptr}}));

  // Leaving closes the sheet; after joining again, the old context is stale.
  const std::string old = context();
  ASSERT_TRUE(voice_leave_body(app, call("workspace-alpha")));
  EXPECT_TRUE(app.run_until([&] { return app.window(kSheet) == nullptr; }));
  join();
  open_sheet(kSheet, kSheetPage);
  EXPECT_EQ(run({{"action", "invite"}, {"context", old}, {"netId", test::kNetId}}).error(), kChanged);
  // A missing context is treated like a stale one and gives the same message.
  EXPECT_EQ(run({{"action", "invite"}, {"netId", test::kNetId}}).error(), kChanged);
}

TEST_F(PrivateRadio, NoEngineOrListAnswersStillAnswer) {
  join();
  // An engine reply without a result still yields an object, holding just the context and the
  // workspace.
  engine.instruct({{"participant", {{{"reply", Json::object()}}}}});
  EXPECT_EQ(*run({{"action", "list"}}), lib::Reply({{"context", context()}, {"workspace", "alpha"}}));
  // A result that is not an object is passed on unchanged, without context or workspace.
  engine_result(Json::array({1, 2}));
  EXPECT_EQ(*run({{"action", "list"}}), lib::Reply(Json::array({1, 2})));
}

TEST_F(PrivateRadio, ArgumentLimitsAndShapes) {
  join();
  // One character of two UTF-8 bytes. 128 of them make exactly 256 bytes, so the text rows show
  // that the limit counts bytes and not characters: one more "x" gives 257 and is refused.
  const std::string two_byte = "\xc3\xa4";
  std::string text128;
  for (int i = 0; i < 128; ++i) text128 += two_byte;
  const Json account = {{"organization", test::kOrgId}, {"profile", test::kProfileId}};
  Json three = account;
  three["x"] = 1;
  struct Case {
    const char* name;
    Json args;
    bool sent;
  } cases[] = {
      {"256 bytes of text", {{"action", "create"}, {"text", text128}}, true},
      {"257 bytes of text", {{"action", "create"}, {"text", text128 + "x"}}, false},
      {"96-byte fingerprint", {{"action", "verify"}, {"fingerprint", std::string(96, 'a')}}, true},
      {"97-byte fingerprint", {{"action", "verify"}, {"fingerprint", std::string(97, 'a')}}, false},
      {"an account", {{"action", "remove"}, {"account", account}}, true},
      {"an account with a third member", {{"action", "remove"}, {"account", three}}, false},
      {"an account whose profile is no UUID",
       {{"action", "remove"}, {"account", {{"organization", test::kOrgId}, {"profile", "p"}}}},
       false},
      {"an unknown action", {{"action", "List"}}, false},
  };
  for (auto& c : cases) {
    const size_t before = participant_requests().size();
    // Every row gets a current context, so a refusal can only come from the argument the row is
    // about.
    c.args["context"] = context();
    auto reply = run(c.args);
    // A refused row must leave the count as it was; an accepted one adds exactly one request.
    EXPECT_EQ(participant_requests().size(), before + (c.sent ? 1 : 0)) << c.name;
    if (!c.sent) {
      EXPECT_EQ(reply.error(), kUnavailable) << c.name;
    }
  }
}

TEST_F(PrivateRadio, OnlyASheetShowingItsPageMayCall) {
  join();
  // A label of the sheet's form is not enough: this window's URL has a bare "?" after the page,
  // and its call is refused.
  open_sheet("kv3-private-sheet-workspace-alpha-x", kSheetPage + "?");
  EXPECT_EQ(run({{"action", "list"}}, "kv3-private-sheet-workspace-alpha-x").error(), std::string(lib::kNotASheet));
  EXPECT_EQ(run({{"action", "list"}}, "workspace-alpha").error(), std::string(lib::kNotASheet));
  // The sheet check comes before the argument checks.
  EXPECT_EQ(run({{"action", "nope"}}, "workspace-alpha").error(), std::string(lib::kNotASheet));
  EXPECT_TRUE(participant_requests().empty());

  // The page must match exactly. A bare fragment mark, an upper-case host, a port, a user name,
  // another path and another scheme each make it a different page.
  struct PageCase {
    const char* url;
    bool ok;
  } pages[] = {{"kv3://localhost/private-radio.html", true},   {"kv3://localhost/private-radio.html#", false},
               {"kv3://LOCALHOST/private-radio.html", false},  {"kv3://localhost:1/private-radio.html", false},
               {"kv3://u@localhost/private-radio.html", false}, {"kv3://localhost/index.html", false},
               {"https://localhost/private-radio.html", false}};
  for (const auto& p : pages) EXPECT_EQ(lib::is_private_radio_page(*parse_url(p.url)), p.ok) << p.url;
}

TEST_F(PrivateRadio, TheRadioMustBeThisWorkspacesAndConnected) {
  EXPECT_EQ(run({{"action", "list"}}).error(), "Connect to KV-3 before opening Private Radio.");
  // The join itself succeeds here, but the engine reports no connection. The fixture's join()
  // would wait for one, so the command body is called directly.
  engine.instruct({{"connect", {{{"reply", {{"connected", false}}}}}}});
  ASSERT_TRUE(voice_join_body(app, call("workspace-alpha", "voice_join"), {}));
  EXPECT_EQ(run({{"action", "list"}}).error(), "Connect to KV-3 before opening Private Radio.");
  open_workspace("beta");
  open_sheet("kv3-private-sheet-workspace-beta", kSheetPage);
  // Beta's sheet passes the sheet check, and the radio is still unconnected, yet the message is
  // about ownership: whose radio it is gets checked before whether it is connected.
  EXPECT_EQ(run({{"action", "list"}}, "kv3-private-sheet-workspace-beta").error(),
            "Private Radio belongs to the workspace connected to KV-3.");
  EXPECT_TRUE(participant_requests().empty());
}

TEST_F(PrivateRadio, SelectAndUntuneSwitchTheNet) {
  join();
  // "Choose a private net." only after the sheet, radio and context checks.
  EXPECT_EQ(run({{"action", "select"}}).error(), kChanged);
  // With a current context the missing net is what remains to be refused.
  EXPECT_EQ(run({{"action", "select"}, {"context", context()}}).error(), "Choose a private net.");

  const size_t tickets = ticket_bodies().size();
  // The ticket carries no participant access yet. One ticket is fetched, then the selection stops
  // before the engine is asked and no net is recorded.
  EXPECT_EQ(run({{"action", "select"}, {"context", context()}, {"netId", test::kNetId}}).error(),
            "Private radio is unavailable for this connection.");
  EXPECT_EQ(ticket_bodies().size(), tickets + 1);
  EXPECT_TRUE(participant_requests().empty());
  EXPECT_FALSE(state().private_net.with([](auto& n) { return n.has_value(); }));

  // From here tickets grant access and carry media, which must be handed to the engine as it is.
  set_ticket_extra({{"participantAccess", {{"granted", true}}}, {"media", {{"m", 1}}}});
  // The same id as 32 bare hex digits; the engine and the stored net must both show the hyphenated
  // lower-case form.
  auto selected = run({{"action", "select"}, {"context", context()}, {"netId", "0F8FAD5BD9CB469FA16570867728950E"}});
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(*selected, lib::Reply(nullptr));
  auto sent = participant_requests().back();
  EXPECT_EQ(sent["kind"], "participant-select");
  EXPECT_EQ(sent["netId"], test::kNetId);
  EXPECT_EQ(sent["media"], Json({{"m", 1}}));
  EXPECT_TRUE(sent["ticket"].is_string());
  EXPECT_EQ(state().private_net.with([](auto& n) { return n ? format_hyphenated_id(*n) : ""; }), test::kNetId);

  // Untune ignores the participant access and clears the net.
  set_ticket_extra({{"participantAccess", nullptr}});
  // With the same missing access a selection would fail, but untuning has to work so that a net
  // can be left.
  ASSERT_TRUE(run({{"action", "untune"}, {"context", context()}}));
  EXPECT_EQ(participant_requests().back()["netId"], nullptr);
  EXPECT_FALSE(state().private_net.with([](auto& n) { return n.has_value(); }));
}

}  // namespace
}  // namespace kv3::voice
