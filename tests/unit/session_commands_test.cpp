// Session restore, sign-out and the companion membership check against the
// fake service.
#include <future>

#include "shell/command_table.hpp"
#include "auth_broker/commands.hpp"
#include "auth_broker/session.hpp"
#include "sign_in_fixture.hpp"

namespace kv3::auth_broker {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::kTokenA;
using test::kTokenB;

const std::string kSession = "/api/auth/zadider/session";
const std::string kPairing = "/api/game-companion/pairing";

// Opens the workspace window before each test, because the commands are run by name as calls from
// that window and check their caller first.
class SessionTest : public test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    open_workspace();
  }
  Result<lib::Reply> resume() { return lib::run_named_command(app, "resume_zadider_session", call_from("workspace-qdr-corp")); }
  Result<lib::Reply> forget() { return lib::run_named_command(app, "forget_zadider_session", call_from("workspace-qdr-corp")); }
};

TEST_F(SessionTest, ResumeRepliesTheSessionWithTheSavedTarget) {
  const std::string saved_target = "/org/qdr-corp/kv-3?case=0f8fad5b-d9cb-469f-a165-70867728950e";
  save("qdr-corp", {kTokenA, saved_target});
  service.route("POST", kSession, FakeReply::json(200, session_body()));
  // The reply is compared as text, so the order of the fields counts too.
  auto reply = resume();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The session record in its declared order, the saved target in place of the service's.
  EXPECT_EQ(reply->dump(), R"({"tenant":"qdr-corp","token":")" + kTokenA + R"(","target":")" + saved_target +
                               R"(","expiresAt":"2030-01-01T00:00:00.000Z","profile":{"id":"p-1","name":"Pilot"}})");

  auto r = service.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(*r.header("x-org-slug"), "qdr-corp");
  EXPECT_EQ(*r.header("authorization"), "Bearer " + kTokenA);
  EXPECT_EQ(r.body, "");
}

TEST_F(SessionTest, SessionJsonTextKeepsFieldAndProfileOrder) {
  // The input has its fields out of order and an unknown field x. The output drops x and follows
  // the declared order, while the profile keeps its own order, z before id.
  auto s = read_session(R"( {"profile":{"z":1,"id":"p"},"expiresAt":"e","x":0,"target":"/t","token":"k","tenant":"a"} )");
  ASSERT_TRUE(s);
  EXPECT_EQ(*session_json_text(*s), R"({"tenant":"a","token":"k","target":"/t","expiresAt":"e","profile":{"z":1,"id":"p"}})");
  // An array is read by position, in the same declared order as the object's fields.
  auto array = read_session(R"(["a","k","/t","e",{"id":"p"}])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->tenant, "a");
  EXPECT_EQ(array->profile["id"], "p");
}

TEST_F(SessionTest, ResumeAnswersTable) {
  const std::string invalid = "Invalid workspace response";
  const std::string mismatch = "The sign-in did not match this workspace.";
  const std::string unavailable = "The workspace is temporarily unavailable.";
  // Both helpers start from a good session and change a single field, so a case fails for that
  // field alone.
  auto without = [](const char* key) {
    auto b = session_body();
    b.erase(key);
    return FakeReply::json(200, b);
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto b = session_body();
    b[key] = std::move(value);
    return FakeReply::json(200, b);
  };
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;
  };
  // The message depends on how far the answer gets. A status outside the 200s is unavailable, even
  // when a valid session comes with a 500. A body that cannot be read as a session is invalid,
  // which includes a 202 with an empty object. A session that can be read but has wrong values is
  // a mismatch. A missing profile is therefore invalid, but a profile without an id is a mismatch.
  std::vector<Case> cases = {
      {"empty body", FakeReply::text(200, ""), invalid},
      {"not JSON", FakeReply::text(200, "<html>"), invalid},
      {"no expiresAt", without("expiresAt"), invalid},
      {"expiresAt a number", with("expiresAt", 5), invalid},
      {"no profile", without("profile"), invalid},
      {"repeated key", FakeReply::text(200, R"({"tenant":"qdr-corp","tenant":"qdr-corp"})"), invalid},
      {"trailing text", FakeReply::text(200, session_body().dump() + "x"), invalid},
      {"other tenant", with("tenant", "alpha"), mismatch},
      {"upper-case token", with("token", std::string(64, 'A')), mismatch},
      {"target of another workspace", with("target", "/org/alpha/kv-3"), mismatch},
      {"profile id a number", with("profile", {{"id", 1}}), mismatch},
      {"profile without id", with("profile", nlohmann::json::object()), mismatch},
      {"profile not an object", with("profile", "p-1"), mismatch},
      {"302", FakeReply::redirect(302, "https://www.ulmix.app/login"), unavailable},
      {"404", FakeReply::text(404, "{}"), unavailable},
      {"500", FakeReply::json(500, session_body()), unavailable},
      {"202 without a session", FakeReply::text(202, "{}"), invalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved anew in each round, so that the check at the end of the round speaks for this case
    // alone.
    save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
    service.route("POST", kSession, c.reply);
    auto reply = resume();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.message);
    EXPECT_TRUE(saved("qdr-corp")) << "the saved sign-in stays";
  }
  // Checked once after the loop, since the list of ended links grows over all the rounds and would
  // show an ending caused by any case.
  EXPECT_TRUE(links_ended().empty()) << "radio and pairing stay";
}

TEST_F(SessionTest, RejectedSignInEndsPairingThenRadioThenIsRemoved) {
  // Both statuses count as a rejected sign-in. Each runs once with a working removal and once with
  // a failing one, and the page gets the same message in all four rounds.
  for (int status : {401, 403}) {
    for (bool removal_fails : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (removal_fails ? " removal fails" : ""));
      forget_links_ended();
      // Notes which links had ended by the time the store gets its remove call, so the order can
      // be checked afterwards in calls_at_store.
      links_ended_at("remove");
      save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
      // The fault stays on the store until it is replaced, so the working rounds must clear it
      // with nullopt.
      store->fail_removes(removal_fails ? std::optional(platform::StoreError::Failed) : std::nullopt);
      service.route("POST", kSession, FakeReply::json(status, {{"error", "expired"}}));
      auto reply = resume();
      EXPECT_EQ(reply.error(), "Sign in again to open this workspace.");
      EXPECT_EQ(calls_at_store, ended()) << "pairing, then radio, then the removal";
      EXPECT_EQ(links_ended(), ended());
      EXPECT_EQ(saved("qdr-corp").has_value(), removal_fails);
      auto log = store->log();
      // The removal is expected one place before the end of the log, so a further store call after
      // it would shift this index.
      EXPECT_EQ(log[log.size() - 2], "remove qdr-corp") << "removed after the radio ended";
    }
  }
}

TEST_F(SessionTest, RejectionKeepsASignInSavedMeanwhile) {
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  // The handler runs while the restore waits for its answer, which puts the new sign-in exactly
  // between the load and the removal. The service rejected token A, so the removal may only take
  // away A. Token B has to stay, although the reply still asks for a new sign-in.
  service.route("POST", kSession, [&](const test::RecordedRequest&) {
    save("qdr-corp", {kTokenB, "/org/qdr-corp/kv-3"});  // a browser sign-in finished in between
    return FakeReply::json(401, nlohmann::json::object());
  });
  EXPECT_EQ(resume().error(), "Sign in again to open this workspace.");
  EXPECT_EQ(*saved("qdr-corp"), stored_form({kTokenB, "/org/qdr-corp/kv-3"}));
}

TEST_F(SessionTest, NothingSavedIsNullWithoutARequest) {
  auto reply = resume();
  ASSERT_TRUE(reply.ok());
  // Null tells the page that there is nothing to restore. It is a normal answer and not an error.
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(service.connections(), 0);
}

TEST_F(SessionTest, LoadAndCallerFailuresAreReplied) {
  // Dropping the first character leaves the token one short of its fixed length, so the load
  // refuses it before any request.
  save("qdr-corp", {kTokenA.substr(1), "/org/qdr-corp/kv-3"});
  EXPECT_EQ(resume().error(), "Saved sign-in is invalid");
  store->fail_reads(platform::StoreError::Locked);
  EXPECT_EQ(resume().error(), "Unlock your operating system’s credential store, then try again.");
  // The store still answers as locked from here on, yet the next two replies are about the caller.
  // This shows that the window is checked before the store is read.
  open_window("controls", "kv3://localhost/index.html");
  EXPECT_EQ(lib::run_named_command(app, "resume_zadider_session", call_from("controls")).error(), "Workspace required");
  // A window whose address cannot be read gets a different message from a window that shows the
  // wrong page.
  app.window("workspace-qdr-corp")->set_url(std::nullopt);
  EXPECT_EQ(resume().error(), "Workspace unavailable");
  EXPECT_EQ(service.connections(), 0);
}

TEST_F(SessionTest, UnreachableServiceLeavesTheSignIn) {
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  service.route("POST", kSession, FakeReply::never());
  // resume() blocks until the service answers or the deadline passes, so it runs on its own thread
  // while this one moves the clock.
  auto fut = std::async(std::launch::async, [&] { return resume(); });
  ASSERT_TRUE(service.wait_for_requests(1));
  clock->advance(kServiceDeadline);
  EXPECT_EQ(fut.get().error(), "Unable to connect. Your saved sign-in has not changed.");
  EXPECT_TRUE(saved("qdr-corp"));
}

TEST_F(SessionTest, SignInStartedDuringRestoreWins) {
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  service.route("POST", kSession, [&](const test::RecordedRequest&) {
    // A sign-in is opened while the restore is in flight. The restore must look at the open
    // requests again after the answer and give null, although the service sent a good session.
    // Otherwise the old session could reach the page while the user signs in anew.
    broker().open_requests.with([](auto& open) { open["qdr-corp"] = "new"; });
    return FakeReply::json(200, session_body());
  });
  auto reply = resume();
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->is_null());
  // Open before the call: no request at all.
  size_t before = service.request_count();
  EXPECT_TRUE(resume()->is_null());
  EXPECT_EQ(service.request_count(), before);
}

// --- sign-out ---

TEST_F(SessionTest, SignOutRemovesThenTellsTheServiceWithTheLoadedToken) {
  // Reading the saved sign-in is the first thing sign-out does with the store, so the links noted
  // at that moment had ended before it.
  links_ended_at("read");
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  // The workspace is entered both as open and as finishing, so sign-out has to clear the two maps.
  broker().open_requests.with([](auto& m) { m["qdr-corp"] = "a"; });
  broker().finishing_requests.with([](auto& m) { m["qdr-corp"] = "a"; });
  service.route("DELETE", kSession, [&](const test::RecordedRequest&) {
    EXPECT_FALSE(saved("qdr-corp")) << "removed before the request";
    // A failed answer does not fail the sign-out. The sign-in is already gone from this computer,
    // and the command still replies null.
    return FakeReply::json(500, nlohmann::json::object());
  });
  auto reply = forget();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  auto r = service.requests_to(kSession).at(0);
  EXPECT_EQ(r.method, "DELETE");
  // The token has to be loaded before the removal, since the store no longer has it when the
  // request is built.
  EXPECT_EQ(*r.header("authorization"), "Bearer " + kTokenA);
  EXPECT_EQ(*r.header("x-org-slug"), "qdr-corp");
  EXPECT_TRUE(broker().open_requests.snapshot().empty());
  EXPECT_TRUE(broker().finishing_requests.snapshot().empty());
  EXPECT_EQ(calls_at_store, ended()) << "pairing and radio ended before the store was touched";
}

TEST_F(SessionTest, SignOutOutcomes) {
  // Nothing saved: radio and pairing still end; no request.
  EXPECT_TRUE(forget()->is_null());
  EXPECT_EQ(links_ended(), ended());
  EXPECT_EQ(service.connections(), 0);

  // An invalid saved sign-in stays and is reported, after radio and pairing ended.
  save("qdr-corp", {std::string(63, 'a'), "/org/qdr-corp/kv-3"});
  EXPECT_EQ(forget().error(), "Saved sign-in is invalid");
  EXPECT_TRUE(saved("qdr-corp"));
  // The list keeps the endings of the first sign-out above, so a second one makes two rounds.
  EXPECT_EQ(links_ended(), ended("qdr-corp", 2));

  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  store->fail_removes(platform::StoreError::Failed);
  // The service is not told when the removal fails, so a sign-in that is still saved keeps its
  // session there.
  EXPECT_EQ(forget().error(), "Saved sign-in could not be removed.");
  EXPECT_EQ(service.connections(), 0);
}

TEST_F(SessionTest, SignOutWhileTheServiceIsUnreachable) {
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  service.route("DELETE", kSession, FakeReply::never());
  auto fut = std::async(std::launch::async, [&] { return forget(); });
  ASSERT_TRUE(service.wait_for_requests(1));
  // The request is still hanging at this point, so the removal does not wait for the network.
  EXPECT_FALSE(saved("qdr-corp"));
  clock->advance(kServiceDeadline);
  auto reply = fut.get();
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->is_null());
}

// --- membership check ---

TEST_F(SessionTest, MembershipCheckAnswers) {
  const std::string unavailable = "Companion identity unavailable";
  // A case with a value expects success and exactly that value. A case without one expects the
  // message.
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<nlohmann::json> value;
    std::string message;
  };
  // 15,998 letters and two quotes make 16,000 bytes, the longest answer accepted. The space added
  // in the cases below is harmless in JSON and makes it 16,001.
  std::string at_limit = "\"" + std::string(15'998, 'x') + "\"";
  // The length is judged first, so an answer that is too long gets the same message with status
  // 200 and with 500. After that, only an error field that is a string is passed on to the user,
  // as in the first 403 case. A number, a missing field or a body that is not JSON falls back to
  // the general message.
  std::vector<Case> cases = {
      {"200 object", FakeReply::json(200, {{"member", true}}), nlohmann::json{{"member", true}}, ""},
      {"200 null", FakeReply::text(200, "null"), nlohmann::json(nullptr), ""},
      {"16,000 bytes", FakeReply::text(200, at_limit), nlohmann::json(std::string(15'998, 'x')), ""},
      {"16,001 bytes", FakeReply::text(200, at_limit + " "), std::nullopt, "Invalid companion identity response"},
      {"16,001 bytes with 500", FakeReply::text(500, at_limit + " "), std::nullopt,
       "Invalid companion identity response"},
      {"500 HTML", FakeReply::text(500, "<html>oops</html>"), std::nullopt, unavailable},
      {"200 not JSON", FakeReply::text(200, "{"), std::nullopt, unavailable},
      {"403 with error text", FakeReply::json(403, {{"error", "Not a member."}}), std::nullopt, "Not a member."},
      {"403 with numeric error", FakeReply::json(403, {{"error", 5}}), std::nullopt, unavailable},
      {"400 without error", FakeReply::json(400, {{"message", "x"}}), std::nullopt, unavailable},
  };
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.route("POST", kPairing, c.reply);
    auto outcome = check_companion_membership(app, "qdr-corp", {{"kind", "host"}});
    if (c.value) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(*outcome, *c.value);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.message);
    }
  }
  auto r = service.requests_to(kPairing).at(0);
  EXPECT_EQ(r.header_names(), (std::vector<std::string>{"host", "x-org-slug", "authorization", "content-type",
                                                        "content-length"}));
  EXPECT_EQ(r.body, R"({"kind":"host"})");
  EXPECT_TRUE(saved("qdr-corp")) << "the check never changes the saved sign-in";
}

TEST_F(SessionTest, MembershipCheckTimeOutsAndMissingSignIn) {
  // The missing sign-in is reported before any connection is made.
  EXPECT_EQ(check_companion_membership(app, "qdr-corp", {}).error(),
            "Sign in independently on both ULMIX Zadider computers.");
  EXPECT_EQ(service.connections(), 0);

  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  service.route("POST", kPairing, FakeReply::never());
  auto fut = std::async(std::launch::async, [&] { return check_companion_membership(app, "qdr-corp", {}); });
  ASSERT_TRUE(service.wait_for_requests(1));
  // The membership check has its own deadline of 8,000 ms, so this advance would not be enough to
  // end a request with the default 20,000 ms.
  clock->advance(kMembershipDeadline);
  EXPECT_EQ(fut.get().error(), "ULMIX took too long to check companion membership. Try again.");

  // The body is seven bytes long and stops after three, so the head arrives and the time-out falls
  // into the reading of the body.
  FakeReply stalled = FakeReply::text(200, "{\"a\":1}");
  stalled.mode = FakeReply::Mode::StallBody;
  stalled.stall_after = 3;
  service.route("POST", kPairing, stalled);
  auto slow = std::async(std::launch::async, [&] { return check_companion_membership(app, "qdr-corp", {}); });
  ASSERT_TRUE(service.wait_for_replies(1));
  // If the clock moved before the head was there, the time-out would hit the send and give the
  // message checked above instead of the one for the body.
  std::this_thread::sleep_for(100ms);  // let the head arrive
  clock->advance(kMembershipDeadline);
  auto slow_outcome = slow.get();
  // The streamed text is evaluated only when the assertion fails, and then the outcome does hold a
  // value to dump.
  ASSERT_FALSE(slow_outcome.ok()) << slow_outcome->dump();
  EXPECT_EQ(slow_outcome.error(), "Companion identity unavailable") << "a time-out while reading the body";

  // This answer would make the check succeed, so the failure below can only come from the refused
  // connection.
  service.route("POST", kPairing, FakeReply::text(200, "null"));
  auto settings = service_client_settings();
  // The first host and port are those of the request, the second pair is where the connection
  // really goes.
  settings.connect_to = {service.host() + ":443:127.0.0.1:1"};  // nothing listens there
  set_service_client_settings(settings);
  reset_shared_http_client_for_tests();  // the shared client keeps the settings it was built with
  auto refused = check_companion_membership(app, "qdr-corp", {});
  ASSERT_FALSE(refused.ok()) << refused->dump();
  EXPECT_EQ(refused.error(),
            "ULMIX could not check companion membership. Check this PC’s internet connection and try again.");
}

TEST_F(SessionTest, MembershipCheckKeepsAFailedClientBuild) {
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  auto settings = service_client_settings();
  settings.ca_file = "/nonexistent/ca.pem";
  set_service_client_settings(settings);
  EXPECT_EQ(check_companion_membership(app, "qdr-corp", {}).error(), "Connection unavailable");
  // The settings are good again from here, but the check uses the shared client, which keeps its
  // first failure. The sign-in is saved, so the message does not come from a missing one.
  service.use_for_service_requests(clock);
  EXPECT_EQ(check_companion_membership(app, "qdr-corp", {}).error(), "Connection unavailable");
  EXPECT_EQ(service.connections(), 0);
}

}  // namespace
}  // namespace kv3::auth_broker
