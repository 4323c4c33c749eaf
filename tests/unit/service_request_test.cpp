// The service client against the fake HTTPS service.
#include <gtest/gtest.h>

#include <future>

#include "auth_broker/service_request.hpp"
#include "fake_service.hpp"

namespace kv3::auth_broker {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeService;

// Each test gets its own fake service and a clock that moves only when told to. The client
// settings and the shared client belong to the whole process and outlive a test, so TearDown puts
// both back. Without that, the next test would start with a client that still points at a service
// already destroyed.
class ServiceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { service.use_for_service_requests(clock); }
  void TearDown() override {
    set_service_client_settings({});
    reset_shared_http_client_for_tests();
  }
  // Builds a new client from the settings in force at the time of the call, so a test that changes
  // the settings must do so before it calls this. It does not go through the shared client.
  HttpClientPtr client() {
    auto c = build_http_client();
    EXPECT_TRUE(c.ok());
    return *c;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeService service;
};

// Runs without the fixture, whose SetUp would point the settings at the fake service. Setting an
// empty settings object must bring the release values back, which is what TearDown relies on.
TEST(ServiceDeadlines, ReleaseValues) {
  EXPECT_EQ(kServiceDeadline.count(), 20'000);
  EXPECT_EQ(kMembershipDeadline.count(), 8'000);
  set_service_client_settings({});
  auto s = service_client_settings();
  EXPECT_EQ(s.deadline, kServiceDeadline);
  EXPECT_EQ(s.membership_deadline, kMembershipDeadline);
  EXPECT_EQ(s.origin, "https://www.ulmix.app");
  EXPECT_TRUE(s.connect_to.empty());
  EXPECT_FALSE(s.ca_file);
}

TEST_F(ServiceRequestTest, RequestsCarryOnlyTheirOwnHeadersInOrder) {
  service.route("POST", "/api/voice/ticket", FakeReply::json(201, {{"ok", true}}));
  service.route("POST", "/api/auth/zadider/session", FakeReply::json(200, {{"ok", true}}));
  service.route("DELETE", "/api/auth/zadider/session", FakeReply::text(204, ""));

  // The order of the builder calls is the order of the headers on the wire: slug, lease,
  // authorization, then the content type added by json_body. The client puts host in front and
  // content-length at the end.
  auto ticket = ServiceRequest(client(), Method::Post, "/api/voice/ticket")
                    .set_org_slug_header("qdr-corp")
                    .add_radio_lease_header("lease-1")
                    .bearer_header(std::string(64, 'a'))
                    .json_body(nlohmann::json{{"b", 1}, {"a", "x"}})
                    .send();
  ASSERT_TRUE(ticket.ok()) << ticket.error().detail;
  EXPECT_EQ(ticket->status(), 201);
  EXPECT_EQ(*ticket->read_all(), R"({"ok":true})");

  ASSERT_TRUE(ServiceRequest(client(), Method::Post, "/api/auth/zadider/session")
                  .set_org_slug_header("qdr-corp")
                  .bearer_header(std::string(64, 'b'))
                  .send()
                  .ok());
  ASSERT_TRUE(ServiceRequest(client(), Method::Delete, "/api/auth/zadider/session")
                  .set_org_slug_header("qdr-corp")
                  .bearer_header(std::string(64, 'c'))
                  .send()
                  .ok());

  auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 3u);
  const auto& t = recorded[0];
  EXPECT_EQ(t.method, "POST");
  EXPECT_EQ(t.target, "/api/voice/ticket");
  EXPECT_EQ(t.version, "HTTP/1.1");
  EXPECT_EQ(t.header_names(), (std::vector<std::string>{"host", "x-org-slug", "x-ulmix-radio-lease",
                                                        "authorization", "content-type", "content-length"}));
  EXPECT_EQ(t.headers[1].first, "x-org-slug");  // names sent in lower case
  EXPECT_EQ(*t.header("host"), "www.ulmix.app");
  EXPECT_EQ(*t.header("authorization"), "Bearer " + std::string(64, 'a'));
  EXPECT_EQ(*t.header("content-type"), "application/json");
  // nlohmann::json sorts its object keys, so a body built as b, a is sent as a, b.
  EXPECT_EQ(t.body, R"({"a":"x","b":1})");

  const auto& restore = recorded[1];
  EXPECT_EQ(restore.header_names(),
            (std::vector<std::string>{"host", "x-org-slug", "authorization", "content-length"}));
  // A POST without a body still announces a length of 0, and since json_body was not called there
  // is no content type. The DELETE below carries neither header.
  EXPECT_EQ(*restore.header("content-length"), "0");
  EXPECT_EQ(restore.body, "");

  const auto& out = recorded[2];
  EXPECT_EQ(out.method, "DELETE");
  EXPECT_EQ(out.header_names(), (std::vector<std::string>{"host", "x-org-slug", "authorization"}));
}

// json_body adds its content type only when none is set, so a header given before it wins. An
// empty object is still a body, the two bytes {}.
TEST_F(ServiceRequestTest, ContentTypeAlreadySetIsKept) {
  service.route("POST", "/x", FakeReply::text(200, ""));
  auto sent = ServiceRequest(client(), Method::Post, "/x")
                  .header("content-type", "application/vnd.test+json")
                  .json_body(nlohmann::json::object())
                  .send();
  ASSERT_TRUE(sent.ok());
  auto r = service.requests().at(0);
  EXPECT_EQ(*r.header("content-type"), "application/vnd.test+json");
  EXPECT_EQ(r.body, "{}");
}

TEST_F(ServiceRequestTest, RedirectsReachTheCallerUnfollowed) {
  for (int status : {301, 302, 307, 308}) {
    service.route("POST", "/api/auth/zadider/session", FakeReply::redirect(status, "https://www.ulmix.app/other"));
    auto sent = ServiceRequest(client(), Method::Post, "/api/auth/zadider/session").send();
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->status(), status);
  }
  EXPECT_EQ(service.requests_to("/other").size(), 0u);
  // Four statuses make four requests. A followed redirect would have added a request to /other,
  // and 307 and 308 would have repeated the POST there.
  EXPECT_EQ(service.request_count(), 4u);
}

TEST_F(ServiceRequestTest, InvalidHeaderValuesNeverReachTheNetwork) {
  struct Case {
    const char* name;
    std::function<void(ServiceRequest&)> add;
  };
  // The lease with NUL is built with an explicit length of 3, because a plain literal would end at
  // the NUL and become a valid "a".
  std::vector<Case> cases = {
      {"slug with line feed", [](ServiceRequest& r) { r.set_org_slug_header("qdr\nx-evil: 1"); }},
      {"token with carriage return", [](ServiceRequest& r) { r.bearer_header(std::string(63, 'a') + "\r"); }},
      {"lease with NUL", [](ServiceRequest& r) { r.add_radio_lease_header(std::string("a\0b", 3)); }},
      {"lease with DEL", [](ServiceRequest& r) { r.add_radio_lease_header("a\x7f"); }},
  };
  for (auto& c : cases) {
    ServiceRequest r(client(), Method::Post, "/api/voice/ticket");
    // The builder calls report nothing themselves. A bad value is remembered and comes out as the
    // error of send().
    c.add(r);
    auto sent = r.send();
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_FALSE(sent.error().timeout) << c.name;
    // The token case holds 63 letters a, so an error text that quoted the value would contain this
    // run.
    EXPECT_EQ(sent.error().detail.find("aaaa"), std::string::npos) << "no token in the error";
  }
  // A tab is a valid header byte.
  service.route("POST", "/api/voice/ticket", FakeReply::text(200, ""));
  EXPECT_TRUE(ServiceRequest(client(), Method::Post, "/api/voice/ticket").add_radio_lease_header("a\tb").send().ok());
  // The one connection is that of the request with the tab. The four refused requests opened none.
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(ServiceRequestTest, AddressThatIsNotHttpsFailsWithoutConnecting) {
  // The plain address uses the fake service's own port, so an attempt to connect would show in the
  // connection count. The second address has a space in its host and cannot be parsed.
  auto plain = ServiceRequest::to_address(client(), Method::Post,
                                          "http://127.0.0.1:" + std::to_string(service.port()) + "/x");
  EXPECT_FALSE(plain.send().ok());
  auto garbage = ServiceRequest::to_address(client(), Method::Post, "https://exa mple/");
  EXPECT_FALSE(garbage.send().ok());
  EXPECT_EQ(service.connections(), 0);
}

TEST_F(ServiceRequestTest, CertificatesAreVerified) {
  service.route("POST", "/x", FakeReply::text(200, ""));
  auto settings = service_client_settings();
  settings.ca_file.reset();  // the system's trust store does not know the test CA
  set_service_client_settings(settings);
  auto sent = ServiceRequest(client(), Method::Post, "/x").send();
  ASSERT_FALSE(sent.ok());
  EXPECT_FALSE(sent.error().timeout);
  // Requests are counted here and not connections, because a TCP connection has to exist before
  // the certificate can be refused.
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(ServiceRequestTest, SilentServiceTimesOutAtTheDeadline) {
  service.route("POST", "/slow", FakeReply::never());
  for (auto [deadline, membership] : {std::pair{kServiceDeadline, false}, std::pair{kMembershipDeadline, true}}) {
    // The request count runs on through both rounds, so each round waits for one more than it
    // found.
    size_t before = service.request_count();
    // The init-capture copies the structured binding, which a C++17 lambda cannot capture
    // directly.
    auto pending = std::async(std::launch::async, [&, membership = membership] {
      ServiceRequest r(client(), Method::Post, "/slow");
      if (membership) r.deadline(kMembershipDeadline);
      return r.send();
    });
    // The clock may move only once the request is under way. Time advanced before the send began
    // would not count towards its deadline.
    ASSERT_TRUE(service.wait_for_requests(before + 1));
    clock->advance(deadline - 1ms);
    // With the default deadline 19,999 ms of fake time have passed here, with the membership
    // deadline 7,999 ms. The 300 ms are real time, in which a time-out that came too early would
    // show.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "still waiting before the deadline";
    clock->advance(1ms);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto sent = pending.get();
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().timeout);
  }
}

TEST_F(ServiceRequestTest, BodyThatTricklesPastTheDeadlineTimesOut) {
  FakeReply stalled = FakeReply::json(200, {{"tenant", "qdr-corp"}});
  stalled.mode = FakeReply::Mode::StallBody;
  stalled.stall_after = 5;
  service.route("POST", "/stall", stalled);
  auto sent = ServiceRequest(client(), Method::Post, "/stall").send();
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->status(), 200);
  // The head has arrived, so send() succeeded, but the body stops after five bytes. The deadline
  // set at the send also covers reading the body, and read_all fails instead of returning the part
  // it has.
  clock->advance(kServiceDeadline);
  auto body = sent->read_all();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().timeout);
}

TEST_F(ServiceRequestTest, BodyReadsInChunksAndWithALimit) {
  std::string big(300'000, 'x');
  service.route("GET", "/big", FakeReply::text(200, big));
  auto sent = ServiceRequest(client(), Method::Get, "/big").send();
  ASSERT_TRUE(sent.ok());
  std::string assembled;
  int chunks = 0;
  for (;;) {
    // A chunk read has three outcomes: an error, a piece of the body, or an empty optional at the
    // end of the body.
    auto c = sent->read_chunk();
    ASSERT_TRUE(c.ok());
    if (!c.value()) break;
    assembled += *c.value();
    ++chunks;
  }
  EXPECT_EQ(assembled, big);
  EXPECT_GT(chunks, 1);

  auto again = ServiceRequest(client(), Method::Get, "/big").send();
  ASSERT_TRUE(again.ok());
  // The limit is 299,999 for a body of 300,000 bytes. One byte too many is an error and not a
  // shortened body, and it is not reported as a time-out.
  auto limited = again->read_all(big.size() - 1);
  ASSERT_FALSE(limited.ok());
  EXPECT_FALSE(limited.error().timeout);
}

// The shared client is built once and its outcome is kept, even a failure. Correct settings alone
// do not bring a new attempt; only the reset does.
TEST_F(ServiceRequestTest, FailedSharedClientBuildIsKept) {
  auto settings = service_client_settings();
  settings.ca_file = "/nonexistent/ca.pem";
  set_service_client_settings(settings);
  auto first = shared_http_client();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Connection unavailable");
  service.use_for_service_requests(clock);  // a build would now succeed
  auto second = shared_http_client();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Connection unavailable");
  reset_shared_http_client_for_tests();
  EXPECT_TRUE(shared_http_client().ok());
}

TEST_F(ServiceRequestTest, ConcurrentFirstUsesShareOneClient) {
  std::vector<std::future<Result<HttpClientPtr>>> all;
  // Eight threads race for the first use. Whichever builds the client, the others must get the
  // same one, so the handles compare equal.
  for (int i = 0; i < 8; ++i) all.push_back(std::async(std::launch::async, [] { return shared_http_client(); }));
  HttpClientPtr first;
  for (auto& f : all) {
    auto c = f.get();
    ASSERT_TRUE(c.ok());
    if (!first) first = *c;
    EXPECT_EQ(first, *c);
  }
}

}  // namespace
}  // namespace kv3::auth_broker
