// The session task of a joined radio on the manual clock: one table of
// (time -> ticket requests, engine requests, events to pages) per scenario.
#include <gtest/gtest.h>

#include <map>

#include "radio_fixture.hpp"
#include "voice/commands.hpp"

namespace kv3::voice {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using Timeline = std::map<int, std::vector<std::string>>;

// What the service answers to the n-th ticket request (0 is the join's);
// nothing: a ticket.
using TicketRule = std::function<std::optional<FakeReply>(int n, const std::string& lease, bool cleared)>;

// The keys of `expected` are seconds on the manual clock after the join has settled. Ticks in
// which nothing was noted have no key, so an unexpected request at another time fails the
// comparison too.
struct Scenario {
  std::string name;
  TicketRule tickets;
  Json engine;  // the fake engine's instructions
  bool private_net = false;
  int until = 0;  // seconds
  Timeline expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario; failure messages then show the scenario's name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::optional<FakeReply> none(int, const std::string&, bool) { return std::nullopt; }
// Without a code the body is an empty object, which leaves the caller only the status to go by.
FakeReply refuse(int status, const char* code = nullptr) {
  return FakeReply::json(status, code ? Json{{"code", code}} : Json::object());
}

// These must match, letter for letter, what run_until puts together: "engine ", the request's kind
// and, if it has one, a space and its action.
const std::string kRenew = "engine renew authorization-change";
const std::string kConnect = "engine connect";
const std::string kSync = "engine participant-sync";

// The clock moves in steps of 2 s, so a delay that ends between two steps shows up at the next
// one: a retry 5 s after 20 is due at 25 and seen at 26, and one 15 s after 20 is due at 35 and
// seen at 36. The lease moves on only when the engine has taken the new ticket: after a good
// renewal the next request names ticket-2, after a failed one it names ticket-1 again.
std::vector<Scenario> scenarios() {
  // The engine reports a state that is not connected and still answers the connect request with
  // ok, so the join succeeds and the session task has to notice the missing connection. It then
  // sends connect instead of renew.
  Json not_connected = {{"connect", {{{"state", {{"connected", false}, {"sessionId", "s"}}}}, {{"reply", {{"ok", true}}}}}}};
  return {
      {"ConnectedRenewsEvery20Seconds", none, Json::object(), false, 42,
       {{20, {"ticket ticket-1", kRenew}}, {40, {"ticket ticket-2", kRenew}}}},
      {"PrivateNetSyncsEveryFourSeconds", none, Json::object(), true, 24,
       {{4, {kSync}}, {8, {kSync}}, {12, {kSync}}, {16, {kSync}}, {20, {"ticket ticket-1", kRenew}}, {22, {kSync}}}},
      {"NeverConnectedReconnects2SecondsAfterItIsSeen", none, not_connected, false, 26,
       {{4, {"ticket ticket-1", kConnect}}, {24, {"ticket ticket-2", kConnect}}}},
      {"ExpiredLeaseIsAskedAgainWithout",
       [](int n, const std::string& lease, bool) {
         // Only a request that names an earlier ticket is refused. The repeat with the lease
         // "initial" gets a ticket, so both requests and the renewal fall into the tick at 20 s.
         return n > 0 && lease != "initial" ? std::optional(refuse(409, "lease-expired")) : std::nullopt;
       },
       Json::object(), false, 22, {{20, {"ticket ticket-1", "ticket initial", kRenew}}}},
      {"ChangedSelectionFallsBackToTheClearedScope",
       [](int n, const std::string& lease, bool) {
         // The same rule with another code: this time the repeat also carries an empty net list,
         // noted as "cleared".
         return n > 0 && lease != "initial" ? std::optional(refuse(403, "RADIO_SELECTION_CHANGED")) : std::nullopt;
       },
       Json::object(), false, 22, {{20, {"ticket ticket-1", "ticket initial cleared", kRenew}}}},
      {"RefusedEvenClearedTriesAgainIn5Seconds",
       [](int n, const std::string&, bool) {
         // The cleared request is refused as well, so no renewal reaches the engine. The pages
         // hear "reconnecting", and the whole sequence runs again from ticket-1.
         return n > 0 ? std::optional(refuse(403, "RADIO_SELECTION_CHANGED")) : std::nullopt;
       },
       Json::object(), false, 28,
       {{20, {"ticket ticket-1", "ticket initial cleared", R"(event {"kind":"reconnecting"})"}},
        {26, {"ticket ticket-1", "ticket initial cleared", R"(event {"kind":"reconnecting"})"}}}},
      {"AccessDeniedAtFirstEndsTheRadio",
       [](int n, const std::string&, bool) { return n > 0 ? std::optional(refuse(403)) : std::nullopt; },
       Json::object(), false, 22,
       {{20,
         {"ticket ticket-1", R"(event {"kind":"authorization-unavailable","reason":"voice-access-denied"})",
          R"(event {"kind":"disconnected"})", "end"}}}},
      {"AccessDeniedSecondFallsBackToTheClearedScope",
       [](int n, const std::string& lease, bool cleared) -> std::optional<FakeReply> {
         // Three requests in one tick: ticket-1 gets 409, "initial" with the full scope gets 404,
         // and "initial" with the cleared scope gets a ticket. An access denial therefore ends the
         // radio when it answers the first request of a refresh, as in the scenario above, but not
         // when it answers the second.
         if (n == 0 || cleared) return std::nullopt;
         return lease != "initial" ? refuse(409, "lease-expired") : refuse(404);
       },
       Json::object(), false, 22, {{20, {"ticket ticket-1", "ticket initial", "ticket initial cleared", kRenew}}}},
      {"ExpiredSignInEndsTheRadio",
       [](int n, const std::string&, bool) { return n > 0 ? std::optional(refuse(401)) : std::nullopt; },
       Json::object(), false, 22,
       {{20,
         {"ticket ticket-1", R"(event {"kind":"authorization-unavailable","reason":"voice-sign-in-expired"})",
          R"(event {"kind":"disconnected"})", "end"}}}},
      {"OtherTicketFailuresTryAgainIn5Seconds",
       [](int n, const std::string&, bool) { return n > 0 ? std::optional(refuse(429)) : std::nullopt; },
       Json::object(), false, 28,
       {{20, {"ticket ticket-1", R"(event {"kind":"reconnecting"})"}},
        {26, {"ticket ticket-1", R"(event {"kind":"reconnecting"})"}}}},
      {"FullRelayBacksOff15Seconds", none, {{"renew", {{{"error", {{"code", "relay-full"}}}}}}}, false, 38,
       {{20, {"ticket ticket-1", kRenew, R"(event {"kind":"reconnecting","reason":"voice-relay-full"})"}},
        {36, {"ticket ticket-1", kRenew, R"(event {"kind":"reconnecting","reason":"voice-relay-full"})"}}}},
      {"OtherEngineFailuresTryAgainIn5Seconds", none, {{"renew", {{{"error", {{"code", "busy"}}}}}}}, false, 28,
       {{20, {"ticket ticket-1", kRenew, R"(event {"kind":"reconnecting","reason":null})"}},
        {26, {"ticket ticket-1", kRenew, R"(event {"kind":"reconnecting","reason":null})"}}}},
  };
}

class SessionTimeline : public test::RadioFixture, public ::testing::WithParamInterface<Scenario> {
 protected:
  // The join needs a saved sign-in for its ticket request, and the workspace window is where the
  // events are read from.
  void SetUp() override {
    open_workspace("alpha");
    save_sign_in("alpha");
  }

  // Call this before joining, because the join's own request must be number 0. The counter is
  // shared by copies of the handler and is atomic because the handler runs off the test's thread.
  void route_tickets(TicketRule rule) {
    auto count = std::make_shared<std::atomic<int>>(0);
    service.route("POST", test::kTicketPath, [this, rule, count](const test::RecordedRequest& r) {
      int n = (*count)++;
      // A body that does not parse gives a discarded value here instead of an exception, and
      // counts as not cleared. Null nets are not cleared either; only an empty array is.
      auto body = Json::parse(r.body, nullptr, false);
      bool cleared = body.is_object() && body["netIds"] == Json::array();
      if (auto reply = rule(n, r.header("x-ulmix-radio-lease").value_or(""), cleared)) return *reply;
      return ticket_reply(r);
    });
  }

  bool task_running() { return static_cast<host::fake::FakeTasks&>(app.tasks()).running() > 0; }

  // Moves the clock 2 s at a time and notes what each tick did.
  Timeline run_until(int seconds) {
    // The counts start at what is already there, so the join's own ticket request, connect and
    // events stay out of the timeline.
    size_t tickets_seen = service.requests_to(test::kTicketPath).size();
    size_t engine_seen = engine.requests().size();
    size_t events_seen = events("workspace-alpha").size();
    Timeline seen;
    for (int t = 2; t <= seconds; t += 2) {
      // Read before the clock moves; otherwise a task that woke and parked quickly would already
      // be in the count, and the wait below would miss it.
      int parks_before = park_count();
      clock->advance(2s);
      // The task has to park again after each step for the run to go on. The wait also stops when
      // no task is running, so the park count is looked at once more to tell a parked task from an
      // ended one.
      bool parked = eventually([&] { return park_count() > parks_before || !task_running(); }) &&
                    park_count() > parks_before;
      // Notes are grouped by source: tickets, then engine requests, then events. Their order
      // within a tick says nothing about which source came first.
      std::vector<std::string> now;
      auto tickets = service.requests_to(test::kTicketPath);
      for (; tickets_seen < tickets.size(); ++tickets_seen) {
        const auto& r = tickets[tickets_seen];
        auto body = Json::parse(r.body);
        now.push_back("ticket " + r.header("x-ulmix-radio-lease").value_or("?") +
                      (body["netIds"] == Json::array() ? " cleared" : ""));
      }
      auto requests = engine.requests();
      for (; engine_seen < requests.size(); ++engine_seen) {
        const auto& r = requests[engine_seen];
        now.push_back("engine " + r["kind"].get<std::string>() + (r.contains("action") ? " " + r["action"].get<std::string>() : ""));
      }
      auto page = events("workspace-alpha");
      for (; events_seen < page.size(); ++events_seen) {
        const auto& e = page[events_seen];
        // Calling value() on JSON that is not an object throws, hence the check. Events of other
        // kinds are left out of the timeline.
        auto kind = e.is_object() ? e.value("kind", "") : "";
        if (kind == "reconnecting" || kind == "authorization-unavailable" || kind == "disconnected")
          now.push_back("event " + e.dump());
      }
      if (!parked) now.push_back("end");
      if (!now.empty()) seen[t] = now;
      if (!parked) break;
    }
    return seen;
  }
};

// The rule, the engine's instructions and the private net are set before the join, and the task
// must have parked once before the clock moves, or the first step could pass before it sleeps.
TEST_P(SessionTimeline, Table) {
  const auto& s = GetParam();
  route_tickets(s.tickets);
  engine.instruct(s.engine);
  if (s.private_net) state().private_net.with([](auto& n) { n = parse_uuid_text(test::kNetId); });
  // The scope names a net so that a cleared request, with its empty list, can be told apart from
  // an ordinary one.
  Scope scope{.organization_only = true, .net_ids = std::vector<std::string>{test::kNetId}};
  auto joined = voice_join_body(app, call("workspace-alpha", "voice_join"), scope);
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_TRUE(wait_for_parks(1));
  EXPECT_EQ(run_until(s.until), s.expected);
}

// The scenario names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Scenarios, SessionTimeline, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// A suite of its own, because plain TEST_F tests cannot share a suite with TEST_P ones. There is
// no parameter here, so GetParam must not be called.
class SessionTask : public SessionTimeline {};

// The radio ends while a refresh waits for its ticket: the answer is dropped,
// the engine hears nothing, no page hears "reconnecting", and the task ends.
TEST_F(SessionTask, EndsWhenTheRadioEndsDuringATicketFetch) {
  // Holds back the service's answer until the radio has been left. The future is shared because
  // the rule that captures it must be copyable.
  std::promise<void> release;
  auto released = release.get_future().share();
  route_tickets([released](int n, const std::string&, bool) -> std::optional<FakeReply> {
    // The join's own request, number 0, must pass, or the join would never return.
    if (n > 0) released.wait();
    return std::nullopt;
  });
  ASSERT_TRUE(voice_join_body(app, call("workspace-alpha", "voice_join"), {}));
  ASSERT_TRUE(wait_for_parks(1));
  clock->advance(20s);
  // The second request is the refresh, so from here on the task is known to be waiting for its
  // ticket.
  ASSERT_TRUE(service.wait_for_requests(2));
  ASSERT_TRUE(voice_leave_body(app, call("workspace-alpha")));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return !task_running(); }));
  EXPECT_EQ(engine.request_kinds(), (std::vector<std::string>{"connect"}));
  EXPECT_EQ(count_events("workspace-alpha", {{"kind", "reconnecting"}}), 0u);
  EXPECT_EQ(state().generation, 2u);
}

// A newer join supersedes the task at once; the new join's own task goes on.
TEST_F(SessionTask, ANewJoinEndsTheOldTask) {
  ASSERT_TRUE(voice_join_body(app, call("workspace-alpha", "voice_join"), {}));
  ASSERT_TRUE(wait_for_parks(1));
  ASSERT_TRUE(voice_join_body(app, call("workspace-alpha", "voice_join"), {.organization_only = true}));
  ASSERT_TRUE(wait_for_parks(2));
  // Waiting for the old task to end keeps its parks out of the counts that run_until relies on.
  EXPECT_TRUE(eventually([&] { return static_cast<host::fake::FakeTasks&>(app.tasks()).running() == 1; }));
  auto timeline = run_until(20);
  // The second join got ticket-2, so the single request at 20 s names that lease; an old task
  // still at work would have added one with ticket-1.
  EXPECT_EQ(timeline, (Timeline{{20, {"ticket ticket-2", kRenew}}}));
}

}  // namespace
}  // namespace kv3::voice
