// The sign-in return server: raw requests in, 200 or 404 out, and whether it
// keeps waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "auth_broker/requests.hpp"
#include "auth_broker/return_server.hpp"
#include "fake_host.hpp"
#include "loopback_client.hpp"

namespace kv3::auth_broker {
namespace {

using namespace std::chrono_literals;

// Holds upper and lower case letters, digits, "-" and "_", so that each class of character a
// receipt may contain is tried. The tests cut or lengthen it to get receipts of other lengths.
const std::string kReceipt = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43

// The server runs on its own thread while the test plays the browser over real loopback sockets.
// Time is a manual clock, so deadlines pass when a test says so. The two sides share the broker's
// map of open requests, through which a test can withdraw the sign-in.
class ReturnServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(kReceipt.size(), 43u);
    auto state = std::make_shared<BrokerState>();
    app.set_clock(clock);
    // Called for a connection the server takes, on the server's thread, which is why the counter
    // is atomic.
    state->on_return_connection = [this] { ++accepted; };
    app.manage(state);
  }

  // Opens a listener, registers the request and runs the server.
  void start() {
    // The order matters: the port is needed to build the id, and the id must be registered before
    // the server runs, or the server could find its request already withdrawn.
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener.ok());
    port = listener->port();
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", port);
    // The id has 64 characters: "d702", the port in four hex digits and 56 times "e". Port 50000,
    // for example, gives "d702c350ee...".
    id = "d702" + std::string(hex) + std::string(56, 'e');
    broker(app).open_requests.with([&](auto& m) { m[slug] = id; });
    // The captures of this lambda are const. Holding the listener through a shared pointer still
    // lets the body move it into the server, which then owns and closes it.
    outcome = std::async(std::launch::async, [this, l = std::make_shared<LoopbackListener>(std::move(*listener))] {
      return sign_in_return_server(app, slug, id, std::move(*l));
    });
  }

  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port); }
  // Each line in extra must bring its own line end, because the empty line that closes the head
  // follows it directly.
  std::string request(std::string_view target_tail, std::string_view extra = "") const {
    return "GET /ulmix-desktop-return/" + id + "/" + std::string(target_tail) + " HTTP/1.1\r\n" + host_line() +
           "\r\n" + std::string(extra) + "\r\n";
  }

  // The 10 seconds are real time and only turn a hang into a reported failure; get() then still
  // waits. It also empties the future, so call this once for each start().
  ReturnOutcome finish() {
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
    return outcome.get();
  }

  host::fake::FakeApp app;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> accepted{0};
  std::string slug = "qdr-corp";
  std::string id;
  uint16_t port = 0;
  // Declared last and so destroyed first: the destructor of a future from std::async waits for the
  // server thread, which uses the app and the clock above.
  std::future<ReturnOutcome> outcome;
};

// A refused request must not end the sign-in. For each bad case the same server therefore gets a
// correct request afterwards, which has to succeed.
TEST_F(ReturnServerTest, AnswersOnlyTheExactReturnOfThisSignIn) {
  struct Case {
    const char* name;
    std::function<std::string(const ReturnServerTest&)> raw;
    bool ok;
  };
  auto plain = [](const ReturnServerTest& t) { return t.request(kReceipt); };
  // The host text comes without its port, which is added here, because the port is not known until
  // the server has started.
  auto with_host = [](std::string host) {
    return [host](const ReturnServerTest& t) {
      return "GET /ulmix-desktop-return/" + t.id + "/" + kReceipt + " HTTP/1.1\r\n" + host +
             std::to_string(t.port) + "\r\n\r\n";
    };
  };
  std::vector<Case> cases = {
      {"the return", plain, true},
      {"HTTP/1.0", [](auto& t) { auto r = t.request(kReceipt); return r.replace(r.find("HTTP/1.1"), 8, "HTTP/1.0"); },
       true},
      {"host line in lower case", with_host("host: 127.0.0.1:"), true},
      {"host line in upper case", with_host("HOST: 127.0.0.1:"), true},
      {"other headers around the host line",
       [](auto& t) { return t.request(kReceipt, "Accept: */*\r\nX: y\r\n"); }, true},
      {"bytes after the empty line are ignored", [](auto& t) { return t.request(kReceipt) + "tail"; }, true},
      {"host by name", with_host("Host: localhost:"), false},
      {"host without space", with_host("Host:127.0.0.1:"), false},
      {"host with space after the port",
       [](auto& t) {
         // The lone space before the line end is the difference from the accepted request; the
         // host line is not trimmed.
         return "GET /ulmix-desktop-return/" + t.id + "/" + kReceipt + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(t.port) + " \r\n\r\n";
       },
       false},
      {"host of another port",
       [](auto& t) {
         return "GET /ulmix-desktop-return/" + t.id + "/" + kReceipt + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(t.port + 1) + "\r\n\r\n";
       },
       false},
      {"no host line",
       [](auto& t) { return "GET /ulmix-desktop-return/" + t.id + "/" + kReceipt + " HTTP/1.1\r\n\r\n"; }, false},
      {"two host lines", [](auto& t) { return t.request(kReceipt, t.host_line() + "\r\n"); }, false},
      {"another request id",
       [](auto& t) {
         auto r = t.request(kReceipt);
         // Position 10 lies in the run of "e" that begins at position 8, so writing "f" does
         // change the id, by one character.
         return r.replace(r.find(t.id) + 10, 1, "f");
       },
       false},
      {"receipt of 42", [](auto&) { return std::string(); }, false},  // replaced below
      {"receipt of 44", [](auto& t) { return t.request(kReceipt + "x"); }, false},
      {"receipt with =", [](auto& t) { return t.request(kReceipt.substr(0, 42) + "="); }, false},
      {"receipt with .", [](auto& t) { return t.request(kReceipt.substr(0, 42) + "."); }, false},
      {"query after the receipt", [](auto& t) { return t.request(kReceipt + "?a=b"); }, false},
      {"further path", [](auto& t) { return t.request(kReceipt + "/"); }, false},
      {"POST", [](auto& t) { auto r = t.request(kReceipt); return r.replace(0, 3, "POST"); }, false},
      {"get", [](auto& t) { auto r = t.request(kReceipt); return r.replace(0, 3, "get"); }, false},
      {"two spaces", [](auto& t) { auto r = t.request(kReceipt); return r.replace(0, 4, "GET  "); }, false},
      {"HTTP/2", [](auto& t) { auto r = t.request(kReceipt); return r.replace(r.find("HTTP/1.1"), 8, "HTTP/2.0"); },
       false},
      {"head not UTF-8", [](auto& t) { return t.request(kReceipt, "X: \xff\r\n"); }, false},
  };
  // Index 13, counted from 0, is the "receipt of 42" row. A row added or removed above it shifts
  // the index, and this line must follow.
  cases[13].raw = [](auto& t) { return t.request(kReceipt.substr(0, 42)); };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new listener and a new id. The future from the case before has been emptied
    // by finish(), so assigning the next one does not wait.
    start();
    auto answer = test::exchange(port, c.raw(*this));
    ASSERT_TRUE(answer);
    if (c.ok) {
      EXPECT_EQ(test::status_of(*answer), 200);
      // An accepted return ends the server, so there is nothing left to send in this branch.
      auto result = finish();
      EXPECT_EQ(result.kind, ReturnOutcome::Kind::Receipt);
      EXPECT_EQ(result.text, kReceipt);
    } else {
      EXPECT_EQ(test::status_of(*answer), 404);
      // Still waiting: the real return is accepted afterwards.
      auto real = test::exchange(port, request(kReceipt));
      ASSERT_TRUE(real);
      EXPECT_EQ(test::status_of(*real), 200);
      EXPECT_EQ(finish().text, kReceipt);
    }
    EXPECT_LT(test::connect_loopback(port), 0) << "the listener is closed when the server ends";
  }
}

TEST_F(ReturnServerTest, AnswersAreExact) {
  start();
  // The bad request has to come first, since the good one ends the server.
  auto bad = test::exchange(port, request("nope"));
  auto good = test::exchange(port, request(kReceipt));
  finish();
  const std::string common =
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n";
  // Whole answers are compared, so an extra header or another order fails. The two share their
  // headers and differ in status line, length and body.
  EXPECT_EQ(*good, "HTTP/1.1 200 OK\r\n" + common +
                       "Content-Length: 47\r\n\r\nReturn to the desktop app to finish signing in.");
  EXPECT_EQ(*bad, "HTTP/1.1 404 Not Found\r\n" + common +
                      "Content-Length: 35\r\n\r\nThis sign-in return is unavailable.");
}

TEST_F(ReturnServerTest, ReceivesAtMost8192Bytes) {
  start();
  // A head of exactly 8,192 bytes, its empty line included, is read.
  std::string base = request(kReceipt, "X-Pad: \r\n");
  // The base already holds an empty X-Pad header. Filling its value, right after the seven
  // characters of "X-Pad: ", brings the head to the limit without touching another line.
  std::string exact = base;
  exact.insert(exact.find("X-Pad: ") + 7, std::string(8192 - base.size(), 'p'));
  ASSERT_EQ(exact.size(), 8192u);
  // 8,193 bytes: 404 even though the empty line came before the last byte.
  // The first 100 bytes are read alone, so that a later read carries the
  // empty line together with the byte past the limit.
  int fd = test::connect_loopback(port);
  ASSERT_TRUE(test::send_all(fd, exact.substr(0, 100)));
  // Waits until the first part has been taken from the socket; otherwise both parts could arrive
  // in one read and the case described above would not occur.
  ASSERT_TRUE(test::peer_read_everything(fd));
  ASSERT_TRUE(test::send_all(fd, exact.substr(100) + "z"));
  auto over = test::read_until_closed(fd, 10s);
  ASSERT_TRUE(over);
  EXPECT_EQ(test::status_of(*over), 404);
  // The same head without the extra byte is accepted by the server that just refused the longer
  // one, so the limit itself is inside the allowed range.
  auto fits = test::exchange(port, exact);
  ASSERT_TRUE(fits);
  EXPECT_EQ(test::status_of(*fits), 200);
  EXPECT_EQ(finish().kind, ReturnOutcome::Kind::Receipt);
}

// Connections are answered one after the other in the order they came, so the second waits behind
// the silent first although its request has already been sent.
TEST_F(ReturnServerTest, SilentConnectionGets404AfterOneSecondAndDelaysTheNext) {
  start();
  int spare = test::connect_loopback(port);  // a browser's spare connection
  ASSERT_GE(spare, 0);
  int real = test::connect_loopback(port);
  ASSERT_TRUE(test::send_all(real, request(kReceipt)));
  // The clock may move only after the server has taken the silent connection, because its second
  // is counted from then. This polls for up to 5 seconds of real time.
  for (int i = 0; i < 500 && accepted.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(accepted.load(), 1);
  clock->advance(999ms);
  // 200 ms of real time without an answer while the manual clock stands at 999 ms; the next
  // millisecond completes the second.
  EXPECT_FALSE(test::read_until_closed(spare, 200ms)) << "no answer before its second is over";
  clock->advance(1ms);
  auto spare_answer = test::read_until_closed(spare, 10s);
  ASSERT_TRUE(spare_answer);
  EXPECT_EQ(test::status_of(*spare_answer), 404);
  // The clock does not move again: the waiting request is complete and is answered as soon as its
  // turn comes.
  auto real_answer = test::read_until_closed(real, 10s);
  ASSERT_TRUE(real_answer);
  EXPECT_EQ(test::status_of(*real_answer), 200);
  EXPECT_EQ(finish().text, kReceipt);
}

// The clock stands still throughout, so the server must notice the withdrawal by looking at the
// map and not by reaching its deadline.
TEST_F(ReturnServerTest, CancelEndsWithNothingAndClosesThePort) {
  start();
  broker(app).open_requests.with([&](auto& m) { m.erase(slug); });
  auto result = finish();
  EXPECT_EQ(result.kind, ReturnOutcome::Kind::Withdrawn);
  EXPECT_LT(test::connect_loopback(port), 0);
}

TEST_F(ReturnServerTest, ReplacedRequestEndsWithNothing) {
  start();
  // The slug still has an entry, so finding the key is not enough: the server has to compare the
  // id stored there with its own.
  broker(app).open_requests.with([&](auto& m) { m[slug] = std::string(64, '0'); });
  EXPECT_EQ(finish().kind, ReturnOutcome::Kind::Withdrawn);
}

TEST_F(ReturnServerTest, TimesOutAfter600Seconds) {
  start();
  // The 404 to this request is not looked at. Moving the clock before the server had taken its
  // start time would push the deadline 599 seconds further away.
  ASSERT_TRUE(test::exchange(port, "GET / HTTP/1.1\r\n\r\n"));  // the server runs: its deadline is set
  clock->advance(599s);
  EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout);
  // 599 + 1 seconds reaches the limit exactly; the check before it shows that the server was still
  // waiting one second earlier.
  clock->advance(1s);
  auto result = finish();
  EXPECT_EQ(result.kind, ReturnOutcome::Kind::Failed);
  EXPECT_EQ(result.text, "Sign-in timed out. Start again from the desktop app.");
  EXPECT_LT(test::connect_loopback(port), 0);
}

// Runs on the test's own thread, since the call must return at once. No request is registered for
// the slug, yet the result is Failed and not Withdrawn.
TEST_F(ReturnServerTest, ClosedListenerIsUnavailable) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  listener->close();
  auto result = sign_in_return_server(app, slug, std::string(64, 'a'), std::move(*listener));
  EXPECT_EQ(result.kind, ReturnOutcome::Kind::Failed);
  EXPECT_EQ(result.text, "Local sign-in is unavailable.");
}

}  // namespace
}  // namespace kv3::auth_broker
