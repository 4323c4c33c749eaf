// Hosting a pairing: the listener on the manual clock, real TLS connections
// over loopback with a raw client, and the session step on a scripted
// membership check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "paired/time.hpp"
#include "pairing_fixture.hpp"

namespace kv3::paired {
namespace {

using test::PairingClient;
using test::frame;
using Json = nlohmann::json;

// One text answers a wrong secret, a foreign peer and a stale sequence alike, so the other side
// cannot tell which of them failed.
const std::string kInvalid = "Companion invitation or session is no longer valid. Pair again.";

// ---- starting to host and the listener, on the manual clock ----

class PairingListener : public test::PairingFixture {
 protected:
  void SetUp() override {
    PairingFixture::SetUp();
    use_manual_clock();
  }
  // Lets the listener take its next turns at `step` intervals of the manual clock.
  void advance(std::chrono::seconds d) { manual_clock->advance(d); }
};

TEST_F(PairingListener, HostAnswersExpiryAndCodeAndRecordsHosting) {
  lib::Call call;
  call.command = "companion_host";
  call.args = {{"address", "127.0.0.1"}};
  call.window_label = test::kPairingWindow;
  auto hosted = companion_host_body(app, call);
  ASSERT_TRUE(hosted.ok()) << hosted.error();
  EXPECT_EQ(hosted->dump().find(R"({"expires":)"), 0u);
  auto inv = test::read_invitation_code(hosted->at("invitation").get<std::string>());
  ASSERT_TRUE(inv);
  const uint64_t now = 1'700'000'000;  // the manual clock's wall start
  // 1,700,000,000 + 300 = 1,700,000,300: an invitation lasts five minutes from the moment of
  // hosting.
  EXPECT_EQ(inv->expires, now + 300);
  EXPECT_EQ(hosted->at("expires"), inv->expires);
  EXPECT_EQ(inv->protocol, 1u);
  EXPECT_TRUE(inv->address.starts_with("127.0.0.1:"));
  EXPECT_EQ(inv->device, device_name());

  auto h = hosting();
  ASSERT_TRUE(h);
  EXPECT_EQ(paired_state->generation.load(), 1u);
  EXPECT_EQ(h->owner_slug, test::kPairingSlug);
  EXPECT_EQ(h->profile_id, test::kMemberProfile);
  EXPECT_EQ(h->rsi_handle, test::kMemberHandle);
  // Hosting itself may last eight hours, to 1,700,028,800, well past the invitation's own expiry.
  EXPECT_EQ(h->hosting_deadline, now + 28'800);
  EXPECT_EQ(h->sent_invitation.secret, inv->secret);
  // Three different tokens.
  EXPECT_NE(inv->challenge, inv->secret);
  // The session secret is a token of its own: the invitation's secret is good for pairing alone,
  // and later requests need this one, which the pair answer hands out.
  EXPECT_NE(h->session_secret, inv->secret);
  EXPECT_NE(h->session_secret, inv->challenge);
  // The membership request names the owner workspace.
  ASSERT_EQ(membership_calls.size(), 1u);
  EXPECT_EQ(membership_calls[0].first, test::kPairingSlug);
}

TEST_F(PairingListener, RefusalsBeforeAnythingIsBound) {
  struct Case {
    std::string address;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"8.8.8.8", [] {}, "refused by the test policy"},
      {"127.0.0.1", [this] { answer_membership = [](const Json&) -> Result<Json> { return fail("Sign in"); }; },
       "Sign in"},
      {"127.0.0.1",
       [this] { answer_membership = [](const Json&) -> Result<Json> { return Json{{"handle", "x"}}; }; },
       "Member identity unavailable"},
      {"127.0.0.1", [this] { window->set_url("https://www.ulmix.app/elsewhere"); }, "Workspace required"},
  };
  // The changes made by prepare pile up from case to case. The last case still has the membership
  // answer without a profileId, yet it reports "Workspace required", so the window is checked
  // before that answer is judged.
  for (const auto& c : cases) {
    c.prepare();
    auto hosted = host(c.address);
    ASSERT_FALSE(hosted.ok());
    EXPECT_EQ(hosted.error(), c.error);
    EXPECT_TRUE(idle());
    EXPECT_EQ(paired_state->generation.load(), 0u);
  }
}

TEST_F(PairingListener, UnusedInvitationEndsAtItsExpiryAndANewHostIsAllowed) {
  ASSERT_TRUE(host().ok());
  // Waiting until the listener sleeps on the manual clock makes sure that the jump to the expiry
  // is one it wakes up from.
  ASSERT_TRUE(manual_clock->wait_for_waiters(1));
  advance(std::chrono::seconds(300));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(paired_state->generation.load(), 2u);
  // The state can be idle before the listener's thread has finished, so its end is awaited
  // separately. Hosting raised the generation to 1 and the expiry raised it to 2; the new host
  // makes it 3.
  ASSERT_TRUE(eventually([&] { return paired_state->running_threads.load() == 0; }));
  EXPECT_TRUE(host().ok());
  EXPECT_EQ(paired_state->generation.load(), 3u);
}

TEST_F(PairingListener, PairedPeerSilentForMoreThan120SecondsIsDropped) {
  ASSERT_TRUE(host().ok());
  // Stands in for a paired peer's request by writing the peer and the time of its last activity
  // straight into the state; no connection is made.
  auto mark_activity = [&] {
    paired_state->state.with([&](PairingState& s) {
      auto& h = std::get<Hosting>(s);
      h.peer_address = "127.0.0.1";
      h.last_activity = unix_seconds(*manual_clock);
    });
  };
  mark_activity();
  // A request every 100 seconds keeps it well past the invitation's expiry.
  for (int i = 0; i < 6; ++i) {
    // Six steps of 100 seconds come to 600, twice the invitation's 300, while the gap between
    // marks is 100 and so stays under the 120 allowed.
    advance(std::chrono::seconds(100));
    mark_activity();
  }
  ASSERT_TRUE(manual_clock->wait_for_waiters(1));
  EXPECT_TRUE(hosting().has_value());
  advance(std::chrono::seconds(121));
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(PairingListener, EightHoursEndTheHostingDespiteTraffic) {
  ASSERT_TRUE(host().ok());
  // Activity is renewed before each step of 100 seconds, so silence cannot end the hosting and
  // only the eight-hour limit is left. In the last round the clock stands at 28,700 s and the
  // hosting still holds; the final step reaches 28,800.
  for (int i = 0; i < 288; ++i) {  // 28,800 s
    paired_state->state.with([&](PairingState& s) {
      auto& h = std::get<Hosting>(s);
      h.peer_address = "127.0.0.1";
      h.last_activity = unix_seconds(*manual_clock);
    });
    if (i == 287) {
      ASSERT_TRUE(manual_clock->wait_for_waiters(1));
      EXPECT_TRUE(hosting().has_value());
    }
    advance(std::chrono::seconds(100));
  }
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(PairingListener, SecondHostSameAddressCannotBindOtherAddressFindsThePairing) {
  auto inv = host_invitation();
  uint16_t port = port_of(inv);
  set([&](HostSettings& s) { s.port = port; });
  auto same = host("127.0.0.1");
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error(), "Can’t listen on 127.0.0.1:" + std::to_string(port) +
                              ". Use this PC’s LAN address and disconnect any existing pairing.");
  auto other = host("127.0.0.2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Disconnect the current companion before starting another.");
  EXPECT_EQ(paired_state->generation.load(), 1u);
  EXPECT_EQ(hosting()->sent_invitation.secret, inv.secret);
}

TEST_F(PairingListener, OldListenerNeverClearsANewerPairing) {
  ASSERT_TRUE(host().ok());
  ASSERT_TRUE(manual_clock->wait_for_waiters(1));
  end_workspace_pairing(app, test::kPairingSlug);  // generation 2; the old listener still sleeps
  ASSERT_TRUE(host().ok());                        // generation 3
  // Both listeners must be asleep, the old one of generation 1 and the new one of generation 3, or
  // the step of one second could pass one of them by.
  ASSERT_TRUE(manual_clock->wait_for_waiters(2));
  advance(std::chrono::seconds(1));
  // One thread left means that the old listener noticed the changed generation and went; it must
  // do so without touching the state, which now belongs to the newer pairing.
  ASSERT_TRUE(eventually([&] { return paired_state->running_threads.load() == 1; }));
  EXPECT_EQ(paired_state->generation.load(), 3u);
  EXPECT_TRUE(hosting().has_value());
}

TEST_F(PairingListener, ListenerThatCannotStartLeavesIdleWhateverTheTenant) {
  // The service names another workspace as the tenant: the pairing just stored still ends.
  answer_membership = [](const Json&) -> Result<Json> {
    return Json{{"profileId", test::kMemberProfile}, {"handle", test::kMemberHandle}, {"tenant", "other-org"}};
  };
  set([](HostSettings& s) { s.start_thread = [](const char*, std::function<void()>) { return false; }; });
  auto hosted = host();
  ASSERT_FALSE(hosted.ok());
  EXPECT_EQ(hosted.error(), "Companion listener could not start.");
  EXPECT_TRUE(idle());
  EXPECT_EQ(paired_state->generation.load(), 2u);
}

// ---- connections over loopback with real TLS, on the system clock ----

class PairingConnection : public test::PairingFixture {
 protected:
  // There is no manual clock here, because socket waits run on real time. Hosting is done in
  // SetUp, so settings changed inside a test reach a listener that is already running.
  void SetUp() override {
    PairingFixture::SetUp();
    invitation = host_invitation();
    port = port_of(invitation);
  }
  PairingClient connect() {
    auto c = PairingClient::connect("127.0.0.1", port);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Pairs on `client`; the session secret.
  std::string pair(PairingClient& client, uint64_t sequence = 1) {
    auto answer = client.exchange(request("pair", sequence, invitation.secret));
    EXPECT_TRUE(answer && answer->contains("value")) << (answer ? answer->dump() : "closed");
    return answer ? answer->at("value").value("secret", "") : "";
  }

  Invitation invitation;
  uint16_t port = 0;
};

TEST_F(PairingConnection, RequestLengthsOutsideTheLimitsCloseWithoutAnswer) {
  // These lengths lie just outside the range of 1 to 1,200,000. Only the header is sent, with no
  // body, so the connection closes on the length alone.
  for (uint32_t length : {0u, 1'200'001u}) {
    auto client = connect();
    ASSERT_TRUE(client.send(frame("", length)));
    EXPECT_TRUE(client.closed_by_server()) << length;
  }
  // The largest request is read and answered.
  std::string body = R"({"sequence":9,"pad":")";
  // The opening takes 21 bytes and the closing quote and brace take 2, which leaves 1,199,977 for
  // the padding and lands exactly on 1,200,000.
  body += std::string(1'200'000 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 1'200'000u);
  auto client = connect();
  ASSERT_TRUE(client.send(frame(body)));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"error", "Companion action required"}, {"sequence", 9}}));
}

TEST_F(PairingConnection, SequencesThatAreNoWholeNumberAreEchoedAsZero) {
  auto client = connect();
  // Each body is valid JSON, so the stream is still in step and the connection can go on; zero is
  // echoed because there is no usable number.
  for (const char* body : {"[1,2]", R"("text")", R"({"sequence":-3})", R"({"sequence":1.5})", R"({"sequence":"7"})"}) {
    ASSERT_TRUE(client.send(frame(body)));
    auto answer = client.read_answer();  // the connection stays open throughout
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->dump(), R"({"error":"Invalid companion sequence","sequence":0})") << body;
  }
  // A body that is no JSON ends the connection.
  ASSERT_TRUE(client.send(frame("{nope")));
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(PairingConnection, PairThenForwardThenDisconnectClosesAndEndsTheHosting) {
  auto client = connect();
  std::string secret = pair(client, 5);
  ASSERT_EQ(secret, hosting()->session_secret);
  auto ping = client.exchange(request("ping", 6, secret));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->dump(), R"({"sequence":6,"value":{"alive":true}})");
  auto bye = client.exchange(request("disconnect", 7, secret));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->dump(), R"({"sequence":7,"value":{"disconnected":true}})");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(idle());
}

TEST_F(PairingConnection, PairingEndedWhileWaitingAnswersOnceThenCloses) {
  auto client = connect();
  std::string secret = pair(client);
  end_workspace_pairing(app, test::kPairingSlug);
  auto answer = client.exchange(request("ping", 2, secret));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("error", ""), "Pairing ended. Pair again.");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(PairingConnection, UndeliveredPairAnswerIsUndone) {
  // The membership check holds the pair step until the client is gone.
  std::mutex m;
  std::condition_variable cv;
  bool verifying = false, release = false;
  // base keeps a copy of the earlier answer function, since this assignment replaces it. The
  // wrapper reports that the check has begun and then blocks the server's thread until release.
  answer_membership = [&, base = answer_membership](const Json& body) -> Result<Json> {
    std::unique_lock lock(m);
    verifying = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base(body);
  };
  std::string old_secret = hosting()->session_secret;
  {
    auto client = connect();
    ASSERT_TRUE(client.send_frame(request("pair", 1, invitation.secret)));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return verifying; }));
    // The client leaves while the step still hangs in the membership check, so the pair answer
    // finds nobody to take it.
    client.reset();
  }
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  // Paired for a moment, then undone: no peer, a new session secret.
  ASSERT_TRUE(eventually([&] {
    auto h = hosting();
    return h && !h->peer_address && h->session_secret != old_secret;
  }));
  // It must be back at 0, as otherwise a new client starting at 1 would be refused as not above
  // the last.
  EXPECT_EQ(hosting()->last_sequence, 0u);

  auto again = connect();
  std::string new_secret = pair(again);
  EXPECT_FALSE(new_secret.empty());
  EXPECT_NE(new_secret, old_secret);
  auto old = again.exchange(request("ping", 2, old_secret));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->value("error", ""), kInvalid);
  EXPECT_TRUE(again.exchange(request("ping", 3, new_secret))->contains("value"));
}

TEST_F(PairingConnection, SilentClientIsDroppedAtTheReceiveTimeout) {
  set([](HostSettings& s) { s.receive_timeout = std::chrono::milliseconds(200); });
  auto client = PairingClient::connect("127.0.0.1", port);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->closed_before_any_byte());
}

// A peer that sends a byte now and then, each well within the receive limit,
// is cut at one deadline: in the handshake, and inside the request after an
// answer. Either drip would last half a minute; the limit leaves a loaded
// machine time for the handshake and the first request.
TEST_F(PairingConnection, DrippingPeerIsCutAtTheDeadline) {
  using namespace std::chrono_literals;
  set([](HostSettings& s) { s.receive_timeout = 3s; });
  auto in_handshake = connect();
  // At 200 ms a byte no single wait comes near 3 seconds, so only a deadline over the whole
  // handshake ends this.
  EXPECT_TRUE(in_handshake.drip(test::unfinished_tls_record(150), 200ms, false));

  auto in_request = connect();
  ASSERT_TRUE(in_request.exchange(request("ping", 1, "x")));
  const std::string body = R"({"sequence":2,"pad":")" + std::string(120, 'x') + R"("})";
  // 143 bytes of body and a 4-byte header would take 29.4 seconds to drip, and the cut is due
  // after about 3. The ping before it is refused for its secret but still answered, which shows
  // that the handshake is already done.
  EXPECT_TRUE(in_request.drip(frame(body), 200ms, true));
}

TEST_F(PairingConnection, FifthConnectionIsClosedBeforeTlsWhileFourStay) {
  std::vector<PairingClient> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(connect());
    // The secret is wrong, yet even an error will do: an answer proves that the connection is
    // being served, so all four count before the fifth arrives. The same sequence can be repeated
    // below because a refused request records none.
    auto answer = four.back().exchange(request("ping", 1, "x"));  // each served by its own thread
    ASSERT_TRUE(answer);
  }
  auto fifth = connect();
  EXPECT_TRUE(fifth.closed_before_any_byte());
  for (auto& c : four) EXPECT_TRUE(c.exchange(request("ping", 1, "x")).has_value());
}

// ---- the session step on a scripted membership check, on the manual clock ----

class PairingSession : public test::PairingFixture {
 protected:
  void SetUp() override {
    PairingFixture::SetUp();
    use_manual_clock();
    invitation = host_invitation();
  }
  // Calls the session step directly, with no socket, so the peer's address is simply a string and
  // a test can pretend to be another machine.
  Result<Json> step(const Json& r, const std::string& peer = "127.0.0.1") {
    return handle_paired_message(app, paired_state->generation.load(), r, peer);
  }
  std::string error_of(const Result<Json>& r) { return r.ok() ? "(value " + r->dump() + ")" : r.error(); }
  std::string pair() {
    auto r = step(request("pair", 1, invitation.secret));
    EXPECT_TRUE(r.ok()) << error_of(r);
    return r.ok() ? r->value("secret", "") : "";
  }
  Invitation invitation;
};

TEST_F(PairingSession, ChecksInOrder) {
  struct Case {
    Json request;
    std::string error;
  };
  const std::string s = invitation.secret;
  // The cases follow the order of the checks: sequence, then operation, then proof, then secret.
  // 1.0 is refused because JSON keeps it as a floating-point number, and 4,001 bytes of proof are
  // one too many. The last case offers the invitation's secret for a ping, which is good only for
  // pairing.
  const Case cases[] = {
      {Json::array(), "Invalid companion sequence"},
      {request("pair", 0, s), "Invalid companion sequence"},
      {request("pair", -1, s), "Invalid companion sequence"},
      {request("pair", 1.0, s), "Invalid companion sequence"},
      {{{"sequence", 1}, {"operation", 5}, {"secret", s}, {"proof", "p"}}, "Companion action required"},
      {{{"sequence", 1}, {"operation", "pair"}, {"secret", s}}, "Member proof required"},
      {request("pair", 1, s, std::string(4001, 'p')), "Member proof required"},
      {request("pair", 1, s.substr(0, 63)), kInvalid},
      {request("pair", 1, std::string(64, 'f')), kInvalid},
      {request("ping", 1, s), kInvalid},  // no peer yet
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(step(c.request)), c.error) << c.request.dump();
  // Nothing was sent to the service and no sequence was recorded, so the successful pair below may
  // use 1 again.
  EXPECT_EQ(verify_calls(), 0u);
  EXPECT_EQ(hosting()->last_sequence, 0u);

  // A proof of 4,000 bytes is checked with the service.
  auto ok = step(request("pair", 1, s, std::string(4000, 'p')));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->dump(), Json({{"device", device_name()}, {"protocol", 1}, {"secret", hosting()->session_secret}}).dump());
  EXPECT_EQ(membership_calls.back().second,
            (Json{{"action", "verify"}, {"challenge", invitation.challenge}, {"proof", std::string(4000, 'p')}}));

  // Another generation.
  auto stale = handle_paired_message(app, 99, request("ping", 2, ok->value("secret", "")), "127.0.0.1");
  EXPECT_EQ(error_of(stale), "Pairing ended. Pair again.");
}

TEST_F(PairingSession, PairOnceThenOnlyThePeerWithRisingSequences) {
  std::string secret = pair();
  EXPECT_EQ(error_of(step(request("pair", 2, invitation.secret))), kInvalid);  // second pair
  EXPECT_EQ(error_of(step(request("ping", 2, secret), "127.0.0.2")), kInvalid);  // another IP
  // The peer is compared as text, so the IPv4-mapped form of the same address is refused.
  EXPECT_EQ(error_of(step(request("ping", 2, secret), "::ffff:127.0.0.1")), kInvalid);
  EXPECT_EQ(error_of(step(request("ping", 1, secret))), kInvalid);  // not above the last
  EXPECT_EQ(error_of(step(request("ping", 2, invitation.secret))), kInvalid);  // the invitation's secret
  // The pairing goes on.
  auto ping = step(request("ping", 2, secret));
  ASSERT_TRUE(ping.ok()) << ping.error();
  // None of the refusals above used up number 2; it is recorded only on success, together with the
  // time that keeps the pairing from counting as silent.
  EXPECT_EQ(hosting()->last_sequence, 2u);
  EXPECT_EQ(hosting()->last_activity, unix_seconds(*manual_clock));
}

TEST_F(PairingSession, ConfirmedProofIsReusedForTwentySeconds) {
  std::string secret = pair();  // proof-1 verified
  EXPECT_EQ(verify_calls(), 1u);
  // This is one millisecond short of 20 seconds, so the proof confirmed at pairing still counts
  // and the service is not asked.
  manual_clock->advance(std::chrono::milliseconds(19'999));
  ASSERT_TRUE(step(request("ping", 2, secret)).ok());
  EXPECT_EQ(verify_calls(), 1u);
  ASSERT_TRUE(step(request("ping", 3, secret, "proof-2")).ok());  // another proof is checked
  EXPECT_EQ(verify_calls(), 2u);
  // proof-2 was confirmed at 19.999 s, and now exactly 20 seconds have passed since: the limit
  // itself is already outside, so a third check follows.
  manual_clock->advance(std::chrono::seconds(20));
  ASSERT_TRUE(step(request("ping", 4, secret, "proof-2")).ok());
  EXPECT_EQ(verify_calls(), 3u);
}

TEST_F(PairingSession, ServiceAnswersThatDoNotConfirmTheMember) {
  // The text "true" or a missing flag does not count as verified, and a confirmed answer for
  // another handle or profile id is turned down as well.
  const Json cases[] = {
      {{"profileId", test::kMemberProfile}, {"handle", "jon_arris"}, {"verified", true}},
      {{"profileId", "6f1c2d3e-4b5a-4968-8776-a5b4c3d2e1f0"}, {"handle", test::kMemberHandle}, {"verified", true}},
      {{"profileId", test::kMemberProfile}, {"handle", test::kMemberHandle}, {"verified", "true"}},
      {{"profileId", test::kMemberProfile}, {"handle", test::kMemberHandle}},
  };
  for (const auto& answer : cases) {
    answer_membership = [&](const Json&) -> Result<Json> { return answer; };
    EXPECT_EQ(error_of(step(request("pair", 1, invitation.secret))), "The member identity changed. Pair again.")
        << answer.dump();
  }
  answer_membership = [](const Json&) -> Result<Json> { return fail("ULMIX took too long"); };
  EXPECT_EQ(error_of(step(request("pair", 1, invitation.secret))), "ULMIX took too long");
  EXPECT_FALSE(hosting()->peer_address);  // nothing recorded; the pairing stays open
}

TEST_F(PairingSession, HostWindowOffItsPageAnswersTheCallerCheckAndRecordsNothing) {
  std::string secret = pair();
  window->set_url("https://www.ulmix.app/org/qdr-corp/settings");
  // proof-9 has not been confirmed before, so a check with the service would be due; the count
  // staying at 1 shows that the window is looked at first.
  EXPECT_EQ(error_of(step(request("ping", 2, secret, "proof-9"))), "Workspace required");
  window->set_url(std::nullopt);
  EXPECT_EQ(error_of(step(request("ping", 2, secret, "proof-9"))), "Workspace unavailable");
  EXPECT_EQ(hosting()->last_sequence, 1u);
  EXPECT_EQ(verify_calls(), 1u);
}

// The listener, which also ends an invitation that expires unanswered, is held
// back while the step runs: the step's own check of the expiry is under test,
// not a race with the listener.
class PairingStepWithListenerHeld : public PairingSession {
 protected:
  void SetUp() override {
    PairingFixture::SetUp();
    set([this](HostSettings& s) {
      // Keeps the listener's body instead of running it; returning true makes the host go on as if
      // the thread had started.
      s.start_thread = [this](const char*, std::function<void()> body) {
        held_listener = std::move(body);
        return true;
      };
    });
    use_manual_clock();
    invitation = host_invitation();
  }
  void TearDown() override {
    std::thread listener(std::move(held_listener));  // it sees the pairing end and leaves
    PairingFixture::TearDown();
    // Joined only after the base TearDown has ended the pairing, since until then the listener may
    // go on waiting.
    listener.join();
  }
  std::function<void()> held_listener;
};

TEST_F(PairingStepWithListenerHeld, PairVerifiedAcrossTheExpiryIsRefused) {
  manual_clock->advance(std::chrono::seconds(299));
  // The invitation lasts 300 seconds. The step begins at 299 and the service's answer arrives at
  // 301, so a check made only at the start would let the pairing through.
  answer_membership = [this, base = answer_membership](const Json& body) {
    manual_clock->advance(std::chrono::seconds(2));  // the service takes its time
    return base(body);
  };
  EXPECT_EQ(error_of(step(request("pair", 1, invitation.secret))),
            "The invitation expired. Create a fresh one on the gaming PC.");
  EXPECT_FALSE(hosting()->peer_address);
}

TEST_F(PairingSession, DisconnectEndsTheHosting) {
  std::string secret = pair();
  auto bye = step(request("disconnect", 2, secret));
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(*bye, (Json{{"disconnected", true}}));
  EXPECT_TRUE(idle());
  // The hosting was generation 1; ending it makes 2, by which a listener that is still running can
  // tell that its pairing is gone.
  EXPECT_EQ(paired_state->generation.load(), 2u);
}

}  // namespace
}  // namespace kv3::paired
