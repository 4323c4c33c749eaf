// The link end to end over loopback with real TLS: a gaming PC (hosting,
// with the game companion and the radio) and a second PC, each a fake host
// with its own pairing state, in one process. Then the second PC's pairing
// steps against a stand-in gaming PC that scripts its answer to "pair".
#include <gtest/gtest.h>

#include <future>

#include "fake_clipboard.hpp"
#include "frame_server.hpp"
#include "game_companion/state.hpp"
#include "kv3/base/uuid.hpp"
#include "paired/actions.hpp"
#include "paired/commands.hpp"
#include "paired/identity.hpp"
#include "paired/request.hpp"
#include "second_pc_side.hpp"
#include "voice/state.hpp"

namespace kv3::paired {
namespace {

using Json = nlohmann::json;
using test::kMemberHandle;
using test::kMemberProfile;

const Json kMemberArgs = {{"handle", kMemberHandle}, {"profileId", kMemberProfile}};

// Folds success and failure into one string, so that one comparison covers both. A success is its
// JSON text with sorted keys, for example null for an empty answer; a failure is the bare error
// message.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? r->dump() : r.error();
}

// Unqualified names such as app, window, host(), hosting() and idle() belong to the gaming PC and
// come from the base fixture. Whatever is reached through second belongs to the other PC.
class PairedLinkEndToEnd : public test::PairingFixture {
 protected:
  void SetUp() override {
    PairingFixture::SetUp();
    // A manual clock and a fake clipboard keep the game companion independent of real time and of
    // the machine's clipboard.
    app.manage(std::make_shared<game_companion::State>(std::make_shared<ManualClock>(),
                                                       std::make_shared<testing::FakeClipboard>()));
    app.manage(std::make_shared<voice::State>());
  }
  void TearDown() override {
    // Ends the second PC's pairing before the base fixture takes down the gaming PC. If the test
    // has ended it already, this finds nothing to end.
    end_workspace_pairing(second.app, test::kPairingSlug);
    PairingFixture::TearDown();
  }
  // Hosts on the gaming PC and pairs the second PC with its code.
  Result<lib::Reply> host_and_pair() {
    auto hosted = host();
    // EXPECT with an explicit return, because a gtest ASSERT returns nothing and cannot be used in
    // a function that has a result.
    EXPECT_TRUE(hosted.ok()) << (hosted ? "" : hosted.error());
    if (!hosted) return hosted.failure();
    return second.pair(hosted->at("invitation").get<std::string>());
  }
  // An ASSERT that fails in here leaves only this helper; the calling test carries on.
  void paired() {
    auto answer = host_and_pair();
    ASSERT_TRUE(answer.ok()) << answer.error();
  }
  // What the gaming PC itself answers to a forwarded operation.
  Result<Json> local(std::string_view operation, const Json& args) {
    // Calls the dispatcher directly and skips the link, so it uses up no sequence number and gives
    // a value to compare the remote answer with.
    return dispatch_paired_action(app, operation, args, window, kMemberProfile, kMemberHandle);
  }
  // The last request number the gaming PC has recorded, or 0 when it is not hosting. The tests use
  // it to count what really arrived.
  uint64_t gaming_sequence() {
    auto h = hosting();
    return h ? h->last_sequence : 0;
  }

  test::SecondPcSide second;
};

TEST_F(PairedLinkEndToEnd, PairsThenRoutesGameAndRadioAndKeepsTheLinkOnARefusal) {
  // Without a link the route is no error: it answers that nothing remote handled the operation.
  EXPECT_EQ(outcome(second.route("game_status", kMemberArgs)), R"({"remote":false})");

  auto answer = host_and_pair();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (lib::Reply{{"device", device_name()}, {"paired", true}}));
  auto link = second.link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->owner, test::kPairingSlug);
  // Both ends must hold the same session secret after pairing.
  EXPECT_EQ(link->session->with([](PairedSession& s) { return s.secret; }), hosting()->session_secret);
  EXPECT_EQ(hosting()->peer_address, "127.0.0.1");

  auto game = second.route("game_status", kMemberArgs);
  ASSERT_TRUE(game.ok()) << game.error();
  auto game_here = local("game_status", kMemberArgs);
  ASSERT_TRUE(game_here.ok()) << game_here.error();
  EXPECT_EQ(game->at("value"), lib::Reply(*game_here));
  EXPECT_EQ(game->at("remote"), true);
  EXPECT_EQ(game->at("device"), device_name());
  const std::string source = game->at("sourceId").get<std::string>();
  EXPECT_TRUE(is_uuid_text(source));

  auto radio = second.route("voice_status");
  ASSERT_TRUE(radio.ok()) << radio.error();
  EXPECT_EQ(radio->at("value"), lib::Reply(*local("voice_status", nullptr)));
  // The source ID belongs to the link and not to the request, so the radio reports the same one as
  // the game.
  EXPECT_EQ(radio->at("sourceId"), source);

  // Operation names are compared with their case. The refusal comes from the gaming PC, so this
  // request takes a sequence number too, but it costs neither the link nor the next request.
  EXPECT_EQ(outcome(second.route("GAME_STATUS", kMemberArgs)),
            "This action is not available through the paired companion.");
  EXPECT_TRUE(second.link());
  EXPECT_TRUE(second.route("game_status", kMemberArgs).ok());
  EXPECT_EQ(gaming_sequence(), 5u);  // pair, three routes, one refusal
}

TEST_F(PairedLinkEndToEnd, EachLinkHasASourceIdOfItsOwn) {
  paired();
  std::string first = second.link()->source_id;
  // Both sides have to be ended. Ending only the gaming PC's side leaves the link on the second
  // PC, which would then refuse to pair again.
  end_workspace_pairing(app, test::kPairingSlug);
  end_workspace_pairing(second.app, test::kPairingSlug);
  paired();
  EXPECT_NE(second.link()->source_id, first);
}

TEST_F(PairedLinkEndToEnd, RequestsAtOnceAreNumberedOneAfterTheOther) {
  paired();
  // Two threads share one link. Pairing took number 1, so the two requests must take 2 and 3 in
  // whichever order they run, with neither number used twice nor refused.
  auto a = std::async(std::launch::async, [&] { return second.route("game_status", kMemberArgs); });
  auto b = std::async(std::launch::async, [&] { return second.route("voice_status"); });
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(gaming_sequence(), 3u);
  // The sender's counter agrees with the receiver's.
  EXPECT_EQ(second.link()->session->with([](PairedSession& s) { return s.sequence; }), 3u);
}

// Four peers that drip the handshake hold every connection slot of the
// gaming PC until its deadline cuts them; then a second PC pairs.
TEST_F(PairedLinkEndToEnd, PairsOnceFourDrippingPeersAreCut) {
  using namespace std::chrono_literals;
  set([](HostSettings& s) { s.receive_timeout = 3s; });  // the drips last half a minute
  auto hosted = host();
  ASSERT_TRUE(hosted.ok()) << hosted.error();
  const std::string code = hosted->at("invitation").get<std::string>();
  // The port is read from the code because the dripping peers connect directly, before any pairing
  // has taken place.
  const uint16_t port = port_of(*test::read_invitation_code(code));
  std::vector<std::future<bool>> drippers;
  // Takes exactly as many connections as the gaming PC allows at once, which leaves no slot for
  // the second PC.
  for (int i = 0; i < kMostConnections; ++i) {
    auto client = test::PairingClient::connect("127.0.0.1", port);
    ASSERT_TRUE(client);
    drippers.push_back(std::async(std::launch::async, [c = std::move(*client)]() mutable {
      // 150 pieces at 200 ms each would take 30 seconds, ten times the 3-second deadline, so a
      // peer that is cut was cut by the deadline and did not simply finish.
      return c.drip(test::unfinished_tls_record(150), 200ms, false);
    }));
  }
  // Waits for every peer to be cut before pairing starts.
  for (auto& cut : drippers) EXPECT_TRUE(cut.get());
  auto answer = second.pair(code);
  ASSERT_TRUE(answer.ok()) << answer.error();
}

TEST_F(PairedLinkEndToEnd, KeepAlivePingsOnlyAfterTenQuietSeconds) {
  paired();
  auto link = *second.link();
  // The keep-alive has to be waiting on the manual clock before time moves. An advance that came
  // earlier would be missed, and its ten seconds would start too late.
  ASSERT_TRUE(second.clock->wait_for_waiters(1));  // the keep-alive
  second.clock->advance(std::chrono::seconds(5));
  // Only 5 seconds have passed since the pairing's exchange, so the ping succeeds with null and
  // sends nothing; the gaming PC still stands at number 1.
  EXPECT_EQ(outcome(paired_request(second.app, link, "ping", nullptr)), "null");
  EXPECT_EQ(gaming_sequence(), 1u);

  second.clock->advance(std::chrono::seconds(5));  // the keep-alive's ping is due
  // The ping runs on the keep-alive's own thread, so its arrival is polled for.
  ASSERT_TRUE(eventually([&] { return gaming_sequence() == 2; }));
  // Once the keep-alive waits again, its round is over and the status below no longer changes.
  ASSERT_TRUE(second.clock->wait_for_waiters(1));
  auto status = link.status->snapshot();
  EXPECT_FALSE(status.last_error);
  EXPECT_EQ(status.last_exchange, second.clock->now());
  // The start time of 1,700,000,000 plus the two advances of 5 seconds.
  EXPECT_EQ(status.last_exchange_time, 1'700'000'010u);
}

// Each advance of 20 s also lets the keep-alive ping, which mints first.
TEST_F(PairedLinkEndToEnd, ProofIsMintedAgainAfterTwentySeconds) {
  paired();
  // The request right after pairing reuses the proof minted for the pairing, so the count stays at
  // 1.
  EXPECT_TRUE(second.route("voice_status").ok());
  EXPECT_EQ(second.mints(), 1u);
  ASSERT_TRUE(second.clock->wait_for_waiters(1));
  second.clock->advance(std::chrono::seconds(20));
  // Number 1 was the pairing, 2 the route above and 3 the keep-alive's ping.
  ASSERT_TRUE(eventually([&] { return gaming_sequence() == 3; }));
  ASSERT_TRUE(second.clock->wait_for_waiters(1));
  EXPECT_EQ(second.mints(), 2u);
  // The new proof is minted for the challenge of the original invitation, which stays in use for
  // the whole pairing.
  EXPECT_EQ(second.mint_calls.back(),
            (std::pair<std::string, Json>{test::kPairingSlug,
                                          {{"action", "mint"}, {"challenge", hosting()->sent_invitation.challenge}}}));
  // No time has passed since the ping minted, so this request, number 4, goes out with the same
  // proof.
  EXPECT_TRUE(second.route("voice_status").ok());
  EXPECT_EQ(second.mints(), 2u);

  // A proof minted for someone else is never sent.
  second.answer_mint = [](const Json&) -> Result<Json> {
    // Only the handle differs; the matching profile ID alone is not enough for the proof to be
    // used.
    return Json{{"handle", "someone_else"}, {"profileId", kMemberProfile}, {"proof", "p"}};
  };
  second.clock->advance(std::chrono::seconds(20));
  auto link = *second.link();
  ASSERT_TRUE(eventually([&] { return link.status->snapshot().last_error == std::string(kMemberChanged); }));
  EXPECT_EQ(outcome(second.route("voice_status")), kMemberChanged);
  // The ping and the route both failed before sending, so the gaming PC still stands at 4.
  EXPECT_EQ(gaming_sequence(), 4u);
}

TEST_F(PairedLinkEndToEnd, SignOutHereWhileTheGamingPcConfirmsCancelsAndDisconnects) {
  // The capture copies the present handler before the assignment replaces it. Calling
  // answer_membership from inside would call this lambda again without end. The "verify" call
  // comes while the second PC is still waiting for the answer to "pair".
  answer_membership = [this, base = answer_membership](const Json& body) {
    if (body["action"] == "verify") end_workspace_pairing(second.app, test::kPairingSlug);  // signing out here
    return base(body);
  };
  EXPECT_EQ(outcome(host_and_pair()), kPairingCancelled);
  EXPECT_TRUE(second.idle());
  // Polled, because the gaming PC handles the disconnect on its own side and may do so after
  // pair() has returned.
  EXPECT_TRUE(eventually([&] { return idle(); }));  // the gaming PC heard "disconnect"
}

TEST_F(PairedLinkEndToEnd, WindowOnAnotherWorkspaceWhenTheGamingPcConfirmsCancels) {
  answer_membership = [this, base = answer_membership](const Json& body) {
    // The pairing itself is not ended here; only the window has moved to another workspace. That
    // alone has to cancel the pairing, with the same message and the same disconnect as a
    // sign-out.
    if (body["action"] == "verify") second.window->set_url(config::service_origin() + "/org/other-corp/kv-3");
    return base(body);
  };
  EXPECT_EQ(outcome(host_and_pair()), kPairingCancelled);
  EXPECT_TRUE(second.idle());
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(PairedLinkEndToEnd, SignOutOnTheGamingPcEndsTheNextRequest) {
  paired();
  end_workspace_pairing(app, test::kPairingSlug);
  EXPECT_EQ(outcome(second.route("voice_status")), "Pairing ended. Pair again.");
  // Only the request fails. The second PC does not drop its link by itself, so its user has to end
  // it before pairing again.
  EXPECT_TRUE(second.link());  // the link stays until this PC ends it
}

// The gaming PC ends the pairing while it answers the keep-alive's ping (its
// new proof is being verified): the connection still carries the refusal of
// the next request.
TEST_F(PairedLinkEndToEnd, SignOutOnTheGamingPcMidRequestStillEndsTheNextRequest) {
  paired();
  auto link = *second.link();
  answer_membership = [this, base = answer_membership](const Json& body) {
    // This ends the gaming PC's pairing, where the earlier sign-out test ends the second PC's at
    // the same moment.
    if (body["action"] == "verify") end_workspace_pairing(app, test::kPairingSlug);
    return base(body);
  };
  ASSERT_TRUE(second.clock->wait_for_waiters(1));  // the keep-alive
  // Twenty seconds make a ping due and also outdate the proof. The 10 that suffice for a ping
  // would send the old proof, and the handler above might not be reached.
  second.clock->advance(std::chrono::seconds(20));  // a new proof, verified by the gaming PC
  ASSERT_TRUE(eventually([&] { return link.status->snapshot().last_error.has_value(); }));
  // The request caught in the middle gets the short message; the one after it gets the longer one
  // that asks to pair again.
  EXPECT_EQ(*link.status->snapshot().last_error, "Pairing ended.");
  EXPECT_EQ(outcome(second.route("voice_status")), "Pairing ended. Pair again.");
}

TEST_F(PairedLinkEndToEnd, StopIsIdleHereBeforeItsDisconnectGoesOut) {
  paired();
  // Copied before the stop, because second.link() is empty afterwards. The copy shares the request
  // lock with the link in the state.
  auto link = *second.link();
  // Declared outside the block so that the lock is released first if an ASSERT fails. The
  // destructor of a future from std::async waits for its task, and the task waits for that lock.
  std::future<Result<lib::Reply>> stopped;
  {
    std::lock_guard running(*link.request_lock);  // a request under way holds the disconnect back
    stopped = std::async(std::launch::async,
                         [&] { return companion_stop_command(second.app, second.call("companion_stop")); });
    // The second PC must become idle while the lock is still held, so stopping does not hang on a
    // slow request.
    ASSERT_TRUE(eventually([&] { return second.idle(); }));
    // The disconnect cannot have gone out yet, so the gaming PC is still hosting.
    EXPECT_TRUE(hosting().has_value());
  }
  EXPECT_EQ(outcome(stopped.get()), "null");
  // Two changes in all, across the pairing and the stop.
  EXPECT_EQ(second.state->generation.load(), 2u);
  EXPECT_TRUE(idle());  // the gaming PC has answered the disconnect
  EXPECT_EQ(outcome(second.route("voice_status")), R"({"remote":false})");
}

// ---- the pairing's steps against a stand-in gaming PC ----

class PairingSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_listener_identity("127.0.0.1");
    ASSERT_TRUE(made);
    identity = *made;
  }
  // A code for `server` that the gaming PC would have made.
  std::string code_for(const test::FrameServer& server) {
    Invitation inv;
    inv.address = server.address();
    inv.certificate = identity.certificate_text;
    inv.challenge = new_pairing_token();
    inv.secret = new_pairing_token();
    // 300 seconds after the clock's start of 1,700,000,000, so the code has not expired.
    inv.expires = 1'700'000'300;
    inv.device = "Gaming rig";
    return *encode_invitation(inv);
  }
  // A stand-in that answers "pair" with `value` and everything else with null.
  std::unique_ptr<test::FrameServer> answering_pair_with(Json value) {
    // The handler copies value because the server calls it long after this function has returned.
    return std::make_unique<test::FrameServer>(identity.server, [value](TlsStream& tls, const Json& r) {
      // The request's sequence number is sent back with every answer. For operations other than
      // "pair" the value is left out, which the second PC reads as null.
      Json answer = {{"sequence", r["sequence"]}};
      if (r["operation"] == "pair") answer["value"] = value;
      test::FrameServer::answer_with(tls, answer);
    });
  }

  ListenerIdentity identity;
  test::SecondPcSide second;
};

TEST_F(PairingSteps, RadioInUseRefusesBeforeTheServiceOrTheGamingPc) {
  auto server = answering_pair_with({{"secret", std::string(64, 's')}});
  // Two separate reasons: the radio is connected here, or it is in use elsewhere even though no
  // state is known.
  const Json busy[] = {
      {{"inUseElsewhere", false}, {"state", {{"connected", true}}}},
      {{"inUseElsewhere", true}, {"state", nullptr}},
  };
  for (const auto& radio : busy) {
    second.radio = radio;
    EXPECT_EQ(outcome(second.pair(code_for(*server))), kRadioInUse) << radio.dump();
    EXPECT_TRUE(second.idle());
  }
  // No proof was minted and no request arrived, so the radio is checked before both.
  EXPECT_EQ(second.mints(), 0u);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(PairingSteps, ServiceAndGamingPcAnswersThatEndThePairing) {
  struct Case {
    const char* name;
    Json pair_value;
    std::function<Result<Json>(const Json&)> mint;  // empty: the member and a proof
    std::string message;
  };
  auto member_without_proof = [](const Json&) -> Result<Json> {
    // A proof that is a number counts as none, although handle and profile are right.
    return Json{{"handle", kMemberHandle}, {"profileId", kMemberProfile}, {"proof", 7}};
  };
  // The lengths 63 and 65 enclose the one accepted, 64. The last two cases fail on the service's
  // side, and a refusal by the service is passed on word for word.
  const Case cases[] = {
      {"63-byte secret", {{"secret", std::string(63, 's')}}, {}, std::string(kPairingResponseInvalid)},
      {"65-byte secret", {{"secret", std::string(65, 's')}}, {}, std::string(kPairingResponseInvalid)},
      {"numeric secret", {{"secret", 5}}, {}, std::string(kPairingResponseInvalid)},
      {"no object", "ok", {}, std::string(kPairingResponseInvalid)},
      {"no proof", {{"secret", std::string(64, 's')}}, member_without_proof, std::string(kProofUnavailable)},
      {"signed out", {{"secret", std::string(64, 's')}}, [](const Json&) -> Result<Json> { return fail("Sign in"); },
       "Sign in"},
  };
  for (const auto& c : cases) {
    auto server = answering_pair_with(c.pair_value);
    // Put back after pairing, so that a special mint affects only its own case.
    auto mint = second.answer_mint;
    if (c.mint) second.answer_mint = c.mint;
    EXPECT_EQ(outcome(second.pair(code_for(*server))), c.message) << c.name;
    second.answer_mint = mint;
    // A failed pairing must leave nothing behind; otherwise the next case would be refused as
    // already under way.
    EXPECT_TRUE(second.idle()) << c.name;
  }
  // With a 64-byte secret the link is made, and every later request carries it.
  auto server = answering_pair_with({{"secret", std::string(64, 's')}, {"device", {{"name", "rig"}}}});
  std::string code = code_for(*server);
  // The device comes from the answer to "pair" and not from the invitation, which says "Gaming
  // rig".
  EXPECT_EQ(outcome(second.pair(code)), R"({"device":{"name":"rig"},"paired":true})");
  // With a link in place a second pairing is refused before anything is sent, which is why only
  // two requests are counted below.
  EXPECT_EQ(outcome(second.pair(code)), kPairingUnderWay);
  EXPECT_TRUE(second.route("voice_status").ok());
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The invitation's secret is used for "pair" alone; from request 2 on, the session secret from
  // the answer takes its place.
  EXPECT_EQ(requests[0]["secret"], test::read_invitation_code(code)->secret);
  EXPECT_EQ(requests[0]["sequence"], 1);
  EXPECT_EQ(requests[0]["proof"], "proof-" + std::to_string(second.minted.load()));
  EXPECT_EQ(requests[1]["secret"], std::string(64, 's'));
  EXPECT_EQ(requests[1]["sequence"], 2);
}

TEST_F(PairingSteps, PingNeverWaitsForARunningRequest) {
  PairedLink link;  // never used: a ping that went on would mint a proof first
  link.owner = test::kPairingSlug;
  // Outside the block for the same reason as in the stop test: the lock must go before the
  // future's destructor waits for the task.
  std::future<Result<Json>> ping;
  {
    // Plays the part of a request under way. The ping has to give up at once with null, since the
    // running request already keeps the link busy.
    std::lock_guard running(*link.request_lock);
    ping = std::async(std::launch::async, [&] { return paired_request(second.app, link, "ping", nullptr); });
    // The minute is only an upper bound for a slow machine; a ping that waited for the lock would
    // use it up.
    ASSERT_EQ(ping.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  }
  EXPECT_EQ(outcome(ping.get()), "null");
  EXPECT_EQ(second.mints(), 0u);
}

TEST_F(PairingSteps, CodeAndCallerAreReadBeforeAnythingElse) {
  // The prefix is right here, so the refusal is about what follows it.
  EXPECT_EQ(outcome(second.pair("MARKSPIRE1.e30")), kInvalidInvitation);
  second.window->set_url(config::service_origin() + "/org/qdr-corp/settings");
  auto server = answering_pair_with({{"secret", std::string(64, 's')}});
  EXPECT_EQ(outcome(second.pair(code_for(*server))), "Workspace required");
  // Neither attempt touched the pairing state, and neither reached the service.
  EXPECT_EQ(second.state->generation.load(), 0u);
  EXPECT_EQ(second.mints(), 0u);
}

TEST_F(PairingSteps, OversizedAnswerOnARouteKeepsTheLinkAndTheNextReconnects) {
  test::FrameServer server(identity.server, [](TlsStream& tls, const Json& r) {
    // Number 1 is the pairing, so this hits the first route.
    if (r["sequence"] == 2) {
      // A four-byte big-endian length: 0x7A1201 is 8,000,001, one more than 0x7A1200. No body
      // follows, so the refusal has to come from the length alone. The size 4 is given because the
      // leading zero byte would end a C string.
      ASSERT_TRUE(tls.write_all(std::string("\x00\x7A\x12\x01", 4)));  // 8,000,001
      return;
    }
    Json answer = {{"sequence", r["sequence"]}};
    if (r["operation"] == "pair") answer["value"] = {{"secret", std::string(64, 's')}};
    test::FrameServer::answer_with(tls, answer);
  });
  ASSERT_TRUE(second.pair(code_for(server)).ok());
  EXPECT_EQ(outcome(second.route("voice_status")), "Paired message exceeds its limit.");
  EXPECT_EQ(second.link()->status->snapshot().last_error, "Paired message exceeds its limit.");
  auto next = second.route("voice_status");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->at("value"), nullptr);  // no value, no error
  // A successful exchange clears the error that the failed one left in the status.
  EXPECT_FALSE(second.link()->status->snapshot().last_error);
  // The failed request keeps its number 2; the retry takes 3 and does not reuse it.
  EXPECT_EQ(server.requests().back()["sequence"], 3);
  // One connection for the pairing and the failed route, and a new one for the request after it.
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace kv3::paired
