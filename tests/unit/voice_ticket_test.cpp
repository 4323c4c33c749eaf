// Radio tickets: the request, the error map and the checks of the answer.
#include <gtest/gtest.h>

#include "radio_fixture.hpp"
#include "voice/ticket.hpp"

namespace kv3::voice {
namespace {

using test::FakeReply;
// The answer must repeat this text exactly; the same id in upper case counts as a mismatch.
const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kManaged =
    "Managed organization nets are temporarily unavailable. Ask your workspace admin to check Software Update.";

// The status decides first, and a code matters only beside its own status: RADIO_SELECTION_CHANGED
// with 403, lease-expired with 409, MANAGED_MEDIA_UNAVAILABLE with 503. Codes are compared with
// their case, and a code that is no string, or a body that is no JSON, is treated like a missing
// code. Most results are short codes that the session task acts on, such as voice-lease-expired,
// which makes it ask again with the lease "initial".
TEST(TicketFailure, StatusAndCodeMap) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {401, R"({"code":"lease-expired"})", "voice-sign-in-expired"},
      {403, R"({"code":"RADIO_SELECTION_CHANGED"})", "voice-selection-changed"},
      {403, R"({"code":"radio_selection_changed"})", "voice-access-denied"},
      {403, "", "voice-access-denied"},
      {404, R"({"code":"RADIO_SELECTION_CHANGED"})", "voice-access-denied"},
      {409, R"({"code":"lease-expired"})", "voice-lease-expired"},
      {409, R"({"code":["lease-expired"]})", "voice-service-unavailable"},
      {409, "", "voice-service-unavailable"},
      {429, "", "voice-rate-limited"},
      {503, R"({"code":"MANAGED_MEDIA_UNAVAILABLE"})", kManaged},
      {503, "<html>busy</html>", "voice-service-unavailable"},
      {500, R"({"code":"MANAGED_MEDIA_UNAVAILABLE"})", "voice-service-unavailable"},
      {302, "", "voice-service-unavailable"},
      {418, "", "voice-service-unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_failure(c.status, c.body), c.message) << c.status << " " << c.body;
}

// The origin must be https with no user, password, query or fragment and no path beyond "/"; a
// port is allowed. A value that is no string or does not parse as an address gets a different
// message from one that parses but breaks these rules. A ticket is a string of up to 10000
// characters and may be empty.
TEST(TicketAnswer, SessionOriginAndTicketChecks) {
  // Starts from an answer that passes and replaces only the named members, so a row built with it
  // fails for the one change it makes.
  auto answer = [](Json changes) {
    Json a = {{"sessionId", kSession}, {"origin", "https://relay.ulmix.test/"}, {"ticket", "t"}};
    a.update(changes);
    return a;
  };
  const std::string mismatch = "Radio authorization mismatch", address = "Invalid radio service address";
  struct Case {
    Json answer;
    std::string message;  // empty: accepted
  } cases[] = {
      {answer(Json::object()), ""},
      {answer({{"origin", "https://relay.ulmix.test:8443/"}}), ""},
      {answer({{"origin", "https://relay.ulmix.test"}}), ""},  // the parser gives the path "/"
      {answer({{"ticket", std::string(10000, 't')}}), ""},
      {answer({{"ticket", ""}}), ""},
      {answer({{"sessionId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}), mismatch},
      {Json::array({kSession}), mismatch},
      {answer({{"origin", "https://relay.ulmix.test/v1"}}), address},
      {answer({{"origin", "http://relay.ulmix.test/"}}), address},
      {answer({{"origin", "https://user@relay.ulmix.test/"}}), address},
      {answer({{"origin", "https://:pw@relay.ulmix.test/"}}), address},
      {answer({{"origin", "https://relay.ulmix.test/?a=1"}}), address},
      {answer({{"origin", "https://relay.ulmix.test/#top"}}), address},
      {answer({{"origin", "wss://relay.ulmix.test/"}}), address},
      {answer({{"origin", 443}}), "Radio unavailable"},
      {answer({{"origin", "relay.ulmix.test"}}), "Radio unavailable"},
      {answer({{"ticket", std::string(10001, 't')}}), "Invalid radio authorization"},
      {answer({{"ticket", nullptr}}), "Invalid radio authorization"},
  };
  for (const auto& c : cases) {
    auto checked = check_ticket_answer(c.answer, kSession);
    // The cut keeps tickets of 10000 characters out of the failure messages.
    EXPECT_EQ(checked ? "" : checked.error(), c.message) << c.answer.dump().substr(0, 120);
  }
}

class RadioTicket : public test::RadioFixture {
 protected:
  // Only "alpha" has a sign-in, which lets a test use another workspace for the case without one.
  void SetUp() override { save_sign_in("alpha"); }
  // Without a lease the request goes out with the lease header "initial".
  Result<Json> fetch(std::optional<std::string> lease = std::nullopt, Scope scope = {}) {
    return fetch_radio_ticket(app, {"alpha", scope, kSession, lease});
  }
};

TEST_F(RadioTicket, RequestCarriesTheWorkspaceLeaseTokenAndScope) {
  auto first = fetch();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ticket"], "ticket-1");
  // Passes the first ticket on as the lease, as a refresh does.
  ASSERT_TRUE(fetch("ticket-1"));

  auto sent = service.requests_to(test::kTicketPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  // The full list in its order, so an added, missing or moved header fails.
  EXPECT_EQ(sent[0].header_names(),
            (std::vector<std::string>{"host", "x-org-slug", "x-ulmix-radio-lease", "authorization", "content-type",
                                      "content-length"}));
  EXPECT_EQ(*sent[0].header("x-org-slug"), "alpha");
  EXPECT_EQ(*sent[0].header("x-ulmix-radio-lease"), "initial");
  EXPECT_EQ(*sent[1].header("x-ulmix-radio-lease"), "ticket-1");
  EXPECT_EQ(*sent[0].header("authorization"), "Bearer " + test::kToken);
  EXPECT_EQ(*sent[0].header("content-type"), "application/json");
  // The scope's five members sit at the top level beside clientFeatures and sessionId, and the
  // names are sorted as in other JSON objects here, which puts sessionId between organizationOnly
  // and source.
  EXPECT_EQ(sent[0].body,
            R"({"clientFeatures":["duplex-v1","community-v1","participant-enrollment-v1"],"frequencyHundredths":null,)"
            R"("netIds":null,"organizationOnly":false,"sessionId":")" + kSession + R"(","source":null,"sourceId":null})");

  // Without a participant worker digest the third feature is not offered.
  state().config.manifest = engine.manifest_text(false);
  // The manifest is consulted for each request: changing it after two fetches changes the third.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(ticket_bodies().back()["clientFeatures"], (Json{"duplex-v1", "community-v1"}));
}

// The large body has status 409 and the code lease-expired and still gives "Invalid radio
// response", so the size limit comes before the status map. The answer for another session has no
// origin or ticket either, yet reports the mismatch, so the session is checked first.
TEST_F(RadioTicket, AnswersOfTheServiceEndToEnd) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string message;
  } cases[] = {
      {"redirect not followed", FakeReply::redirect(302, "https://www.ulmix.app/elsewhere"), "voice-service-unavailable"},
      {"large error body", FakeReply::json(409, {{"code", "lease-expired"}, {"pad", std::string(40000, 'x')}}),
       "Invalid radio response"},
      {"success body not JSON", FakeReply::text(200, "ok"), "Invalid radio response"},
      {"answer of another session", FakeReply::json(200, {{"sessionId", "other"}}), "Radio authorization mismatch"},
      {"no answer", FakeReply{.mode = FakeReply::Mode::CloseWithoutAnswer}, "The radio service could not be reached."},
  };
  for (const auto& c : cases) {
    // Routing the same path again replaces the previous row's reply.
    service.route("POST", test::kTicketPath, c.reply);
    auto r = fetch();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST_F(RadioTicket, ABodyOfExactly32768BytesIsRead) {
  Json answer = {{"sessionId", kSession}, {"origin", test::kRadioOrigin}, {"ticket", "t"}, {"pad", ""}};
  // Measured with an empty pad and then filled up: if the rest took 150 bytes, the pad would get
  // 32618 letters. The letter x needs no escaping, so each one adds exactly one byte.
  answer["pad"] = std::string(32768 - answer.dump().size(), 'x');
  service.route("POST", test::kTicketPath, FakeReply::text(200, answer.dump(), "application/json"));
  auto r = fetch();
  ASSERT_TRUE(r) << r.error();
  // One more letter makes 32769 bytes, the first size that is refused.
  answer["pad"] = answer["pad"].get<std::string>() + "x";
  service.route("POST", test::kTicketPath, FakeReply::text(200, answer.dump(), "application/json"));
  EXPECT_EQ(fetch().error(), "Invalid radio response");
}

// The sign-in is looked up before the service is contacted, so a missing one is reported under the
// same code as a 401 but with no request made.
TEST_F(RadioTicket, WithoutASavedSignInNothingIsSent) {
  auto r = fetch_radio_ticket(app, {"beta", {}, kSession, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "voice-sign-in-expired");
  EXPECT_EQ(service.request_count(), 0u);

  // "alpha" does have a sign-in, so this failure comes from the locked store. It must not be
  // reported as an expired sign-in, because the user can unlock the store and try again.
  store->fail_reads(platform::StoreError::Locked);
  EXPECT_EQ(fetch().error(), "Unlock your operating system’s credential store, then try again.");
  EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace kv3::voice
