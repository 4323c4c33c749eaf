// A link's exchange against a stand-in gaming PC that answers frames as each
// test scripts them.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "frame_server.hpp"
#include "pairing_client.hpp"
#include "second_pc_side.hpp"
#include "paired/exchange.hpp"
#include "paired/identity.hpp"

namespace kv3::paired {
namespace {

using Json = nlohmann::json;

using test::FrameServer;
constexpr auto answer_with = FrameServer::answer_with;

// Ten seconds is a generous default, so that only a test that passes a shorter wait is meant to
// run into the timeout.
LinkSettings loopback_settings(std::chrono::milliseconds receive = std::chrono::seconds(10)) {
  LinkSettings s;
  s.policy = test::loopback_policy;
  s.timeouts.receive = receive;
  return s;
}

class PairingExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_listener_identity("127.0.0.1");
    ASSERT_TRUE(made);
    identity = *made;
  }
  // Each call passes the same session and alive, so the connection, the secret and the sequence
  // number carry over from one exchange to the next within a test.
  Result<Json> exchange(FrameServer& server, std::string_view operation, const Json& args = nullptr,
                        const LinkSettings& settings = loopback_settings()) {
    invitation.address = server.address();
    invitation.certificate = identity.certificate_text;
    return paired_exchange(invitation, "proof", operation, args, session, alive, settings);
  }
  ListenerIdentity identity;
  Invitation invitation;
  Guarded<PairedSession> session;
  std::atomic<bool> alive{true};
};

TEST_F(PairingExchange, KeepsTheConnectionAndNumbersEveryRequest) {
  // Echoes the request's sequence, without which the client refuses the answer.
  FrameServer server(identity.server, [](TlsStream& tls, const Json& r) {
    answer_with(tls, {{"sequence", r["sequence"]}, {"value", r["operation"]}});
  });
  session.with([](PairedSession& s) { s.secret = "s3cret"; });
  for (const char* op : {"pair", "game_status"}) {
    auto answer = exchange(server, op, {{"x", 1}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["value"], op);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The secret comes from the session and the proof from the argument; the sequence starts at 1.
  EXPECT_EQ(requests[0], (Json{{"sequence", 1}, {"operation", "pair"}, {"args", {{"x", 1}}}, {"secret", "s3cret"},
                               {"proof", "proof"}}));
  EXPECT_EQ(requests[1]["sequence"], 2);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(PairingExchange, OversizedAnswerDropsTheConnectionAndTheNextReconnects) {
  FrameServer server(identity.server, [](TlsStream& tls, const Json& r) {
    if (r["sequence"] == 1) {
      // The four bytes are a big-endian length, 0x007A1201, already over the limit. No body
      // follows, so the refusal rests on the length alone. The explicit size 4 is needed because
      // the text starts with a NUL byte.
      ASSERT_TRUE(tls.write_all(std::string("\x00\x7A\x12\x01", 4)));  // 8,000,001
      return;
    }
    answer_with(tls, {{"sequence", r["sequence"]}});
  });
  auto first = exchange(server, "game_status");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Paired message exceeds its limit.");
  auto second = exchange(server, "game_status");
  ASSERT_TRUE(second) << second.error();
  // The count goes on at 2 over the new connection; dropping a connection does not reset it.
  EXPECT_EQ(server.requests().back()["sequence"], 2);
  EXPECT_EQ(server.connections(), 2);
}

// A wrong sequence, unreadable JSON, a header that promises 16 bytes but is followed by one, and
// no answer at all each get their own message. When pair gets no answer, the message asks for a
// fresh invitation instead.
TEST_F(PairingExchange, AnswerFailures) {
  struct Case {
    const char* operation;
    std::function<void(TlsStream&, const Json&)> answer;
    std::string_view message;
  } cases[] = {
      {"game_status", [](TlsStream& tls, const Json&) { answer_with(tls, {{"sequence", 99}}); },
       "Companion sequence mismatch. Pair again."},
      {"game_status", [](TlsStream& tls, const Json&) { ASSERT_TRUE(write_frame(tls, "{nope", kMaxAnswerFrame)); },
       "Invalid paired message."},
      {"game_status", [](TlsStream& tls, const Json&) { ASSERT_TRUE(tls.write_all(std::string("\0\0\0\x10{", 5))); },
       "Paired message interrupted."},
      {"game_status", [](TlsStream&, const Json&) {}, "Paired connection interrupted."},
      {"pair", [](TlsStream&, const Json&) {},
       "The gaming PC didn’t finish confirming the pairing. Check its connection and create a fresh invitation."},
  };
  for (auto& c : cases) {
    // The server closes after answering (or not), as a failing gaming PC would.
    FrameServer server(identity.server, [&](TlsStream& tls, const Json& r) {
      // The answer goes out before the socket is shut down, so the client meets the end of the
      // stream at once and does not sit out its ten-second wait.
      c.answer(tls, r);
      ::shutdown(SSL_get_fd(tls.ssl()), SHUT_RDWR);
    });
    auto answer = exchange(server, c.operation);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error(), c.message);
    // A failed exchange must leave no connection behind, or the next one could read from a stream
    // that is out of step.
    EXPECT_FALSE(session.with([](PairedSession& s) { return s.connection != nullptr; })) << c.message;
  }
}

// An answer that drips, each byte well within a read's wait, ends at one
// deadline from the request; the drip would last half a minute. The
// connection is made by a first request, and the second answer's length and
// first byte are sent with the first answer: only the drip is timed, so a
// slow handshake or server cannot move the cut out of the body.
TEST_F(PairingExchange, DrippingAnswerIsCutAtTheDeadline) {
  // The body is 323 bytes long; with its first byte sent early, 322 remain, which at 100 ms each
  // take about 32 seconds.
  const std::string second = test::frame(Json{{"pad", std::string(300, 'x')}, {"sequence", 2}}.dump());
  std::promise<bool> cut;
  FrameServer server(identity.server, [&](TlsStream& tls, const Json& r) {
    if (r["sequence"] == 1) {
      // One write: the second answer's start is there once the first answer is.
      ASSERT_TRUE(tls.write_all(test::frame(Json{{"sequence", 1}}.dump()) + second.substr(0, 5)));
      return;
    }
    cut.set_value(test::dripped_until_cut(second.substr(5), std::chrono::milliseconds(100), [&](char byte) {
      return tls.write_all(std::string_view(&byte, 1));
    }));
  });
  ASSERT_TRUE(exchange(server, "game_status"));
  // Bytes 100 ms apart do not exhaust a 500 ms wait on a single read, so only a deadline over the
  // whole answer can cut this off, after about five bytes.
  auto answer = exchange(server, "game_status", nullptr, loopback_settings(std::chrono::milliseconds(500)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Paired message interrupted.");
  EXPECT_TRUE(cut.get_future().get());
}

TEST_F(PairingExchange, EndedLinkSendsOnlyDisconnect) {
  FrameServer server(identity.server,
                     [](TlsStream& tls, const Json& r) { answer_with(tls, {{"sequence", r["sequence"]}}); });
  alive = false;
  // The refused request does not reach the server, which sees disconnect as its only request; that
  // one is let through, so the gaming PC can still learn of the end.
  auto refused = exchange(server, "game_status");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Pairing ended. Pair again.");
  EXPECT_TRUE(exchange(server, "disconnect"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0]["operation"], "disconnect");
}

TEST_F(PairingExchange, AddressRuleBeforeAnyConnection) {
  invitation.address = "10.1.2.3:80";
  invitation.certificate = identity.certificate_text;
  // The default settings apply the real address rule, and the sequence stays 0, so a refused
  // address uses up no number.
  auto answer = paired_exchange(invitation, "proof", "game_status", nullptr, session, alive, LinkSettings{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Pairing is limited to a private IPv4 address on your LAN.");
  EXPECT_EQ(session.with([](PairedSession& s) { return s.sequence; }), 0u);
}

}  // namespace
}  // namespace kv3::paired
