// The browser sign-in end to end: a recording stand-in for the system browser
// plays the service's redirect to the loopback return server; the fake
// service answers the exchange and the restore.
#include <future>

#include "shell/command_table.hpp"
#include "auth_broker/commands.hpp"
#include "auth_broker/events.hpp"
#include "auth_broker/sign_in.hpp"
#include "kv3/base/crypto.hpp"
#include "loopback_client.hpp"
#include "sign_in_fixture.hpp"

namespace kv3::auth_broker {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::kTokenA;

const std::string kAuthorize = "https://www.ulmix.app/api/auth/weq/authorize";
// 43 characters is the length of 32 bytes in base64url without padding, as 256 bits at 6 bits a
// character round up to 43. SetUp checks the length, so a slip in editing the text shows at once.
const std::string kReceipt = "r3ceipt-r3ceipt_r3ceipt-r3ceipt_r3ceipt-r3c";  // 43

// A test plays the user and the browser: start() begins the task, browser_opened() waits until it
// has opened an address, come_back() delivers the receipt to the return port, and settling the app
// lets the exchange, the save and the restore finish. SetUp routes good answers, which a test
// replaces before the step that needs another one.
class SignInFlowTest : public test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    ASSERT_EQ(kReceipt.size(), 43u);
    workspace = open_workspace();
    answer_exchange(FakeReply::json(200, {{"tenant", "qdr-corp"}, {"token", kTokenA}, {"target", "/org/qdr-corp/kv-3"}}));
    service.route("POST", "/api/auth/zadider/session", FakeReply::json(200, session_body()));
  }

  // Routing the same path again replaces the earlier answer, so this can be called at any time
  // before the browser comes back.
  void answer_exchange(FakeReply reply) { service.route("POST", "/api/auth/weq/exchange", std::move(reply)); }

  void start(const std::string& address) { zadider_sign_in_task(app, "qdr-corp", "workspace-qdr-corp", address); }

  // The stand-in browser: waits until the program has opened an address (and
  // told the page it waits) and returns it.
  std::optional<test::BrowserReturn> browser_opened() {
    // Both conditions are needed, because the address is opened and the page is told in separate
    // steps. A test that went on after the first could count the events too early. The lock is
    // held for one check at a time, so the task can get at the list in between.
    bool opened = app.run_until([&] {
      std::lock_guard lock(app.opener_.mutex);
      auto states = auth_states();
      return app.opener_.opened.size() > browsed &&
             std::count(states.begin(), states.end(), "waiting") > static_cast<long>(browsed);
    });
    if (!opened) return std::nullopt;
    std::lock_guard lock(app.opener_.mutex);
    // Moves on by one, so the next call waits for the next opening and does not return this one
    // again.
    return test::parse_browser_address(app.opener_.opened[browsed++]);
  }
  // ... then comes back from the service with the receipt.
  int come_back(const test::BrowserReturn& r) {
    auto answer = test::exchange(r.port, test::return_request(r, kReceipt));
    // No answer at all becomes 0, which fails a comparison with 200 like a wrong status does.
    return answer ? test::status_of(*answer) : 0;
  }
  // A whole sign-in with the browser coming back.
  void sign_in(const std::string& address) {
    start(address);
    auto r = browser_opened();
    // A failed assertion leaves only this helper. The calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(r);
    EXPECT_EQ(come_back(*r), 200);
    app.settle();
  }
  // The events, the addresses and the counter must be reset together. If browsed stayed at 1 after
  // the list was emptied, the next opening would make the size 1, which is not greater than 1, and
  // browser_opened would wait in vain.
  void forget_browser() {
    app.host_events.clear();
    std::lock_guard lock(app.opener_.mutex);
    app.opener_.opened.clear();
    browsed = 0;
  }
  std::string last_message() {
    auto events = auth_events();
    return events.empty() ? "" : events.back()["message"].get<std::string>();
  }

  std::shared_ptr<host::fake::FakeWindow> workspace;
  // How many opened addresses have been handed out, and so also the index of the next one.
  size_t browsed = 0;
};

TEST_F(SignInFlowTest, SignsInEndToEnd) {
  auto overlay = open_window("game-overlay-qdr-corp", "https://www.ulmix.app/org/qdr-corp/game-overlay");
  const std::string address = kAuthorize + "?org=qdr-corp&theme=dark";
  // Notes the links that had ended when the store is first read, for the check of calls_at_store
  // at the end.
  links_ended_at("read");
  sign_in(address);

  // Events: exactly waiting then complete, to the workspace window only.
  auto events = auth_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"state", "waiting"},
                                       {"message", "Sign in with WEQ in your browser, then choose Open ULMIX."},
                                       {"provider", "WEQ"}}));
  EXPECT_EQ(events[1],
            (nlohmann::json{{"state", "complete"}, {"message", "Opening your workspace…"}, {"provider", "WEQ"}}));
  // 22 single bytes and the three bytes of the ellipsis in UTF-8, which confirms the encoding of
  // the literal.
  EXPECT_EQ(std::string("Opening your workspace…").size(), 25u);
  // The overlay belongs to the same workspace, yet neither a script nor an event may reach it.
  EXPECT_TRUE(overlay->evaluated.empty());
  EXPECT_TRUE(overlay->emitted.empty());

  // The browser got the address as received plus request id and challenge.
  std::string opened = app.opener_.opened.at(0);
  auto r = *test::parse_browser_address(opened);
  // The query of the page is passed on unchanged, here org and theme, and the two new pairs are
  // appended after it.
  EXPECT_EQ(opened, address + "&zadider_request=" + r.request_id + "&zadider_challenge=" + r.challenge);

  // The exchange: keys in order, no workspace or bearer header; the proof
  // hashes to the challenge the browser carried.
  auto exchange = service.requests_to("/api/auth/weq/exchange").at(0);
  // ordered_json keeps the keys as they were sent. Plain json would sort them, and as the expected
  // order is alphabetical, a wrong order would go unseen.
  auto body = nlohmann::ordered_json::parse(exchange.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "proof", "receipt", "tenant"}));
  EXPECT_EQ(body["id"], r.request_id);
  EXPECT_EQ(body["kind"], "zadider");
  EXPECT_EQ(body["receipt"], kReceipt);
  EXPECT_EQ(body["tenant"], "qdr-corp");
  // The challenge is the SHA-256 of the proof in base64url. The browser's address carries only the
  // challenge, and the proof first leaves the program in the exchange, so the service can tell
  // that both come from the same program.
  auto digest = sha256(body["proof"].get<std::string>());
  EXPECT_EQ(base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)), r.challenge);
  EXPECT_FALSE(exchange.header("x-org-slug"));
  EXPECT_FALSE(exchange.header("authorization"));
  EXPECT_EQ(*exchange.header("content-type"), "application/json");

  // Saved, restored with the new token, handed to the page, window brought forward.
  EXPECT_EQ(*saved("qdr-corp"), stored_form({kTokenA, "/org/qdr-corp/kv-3"}));
  // The restore has to use the token just received, as the exchange itself carried none.
  EXPECT_EQ(*service.requests_to("/api/auth/zadider/session").at(0).header("authorization"), "Bearer " + kTokenA);
  ASSERT_EQ(workspace->evaluated.size(), 3u);  // waiting, hand-over, complete
  EXPECT_EQ(workspace->evaluated[0],
            "window.dispatchEvent(new CustomEvent('ulmix:desktop-auth',{detail:{\"state\":\"waiting\",\"message\":"
            "\"Sign in with WEQ in your browser, then choose Open ULMIX.\",\"provider\":\"WEQ\"}}));");
  EXPECT_EQ(workspace->evaluated[1], "window.__ULMIX_ZADIDER__.acceptSession({\"tenant\":\"qdr-corp\",\"token\":\"" +
                                         kTokenA +
                                         "\",\"target\":\"/org/qdr-corp/kv-3\",\"expiresAt\":\"2030-01-01T00:00:00."
                                         "000Z\",\"profile\":{\"id\":\"p-1\",\"name\":\"Pilot\"}},true);");
  // The search for set_focus starts at show, so the window must be shown first and focused after
  // that.
  auto ops = workspace->operations;
  auto show = std::find(ops.begin(), ops.end(), "show");
  ASSERT_NE(show, ops.end());
  EXPECT_NE(std::find(show, ops.end(), "set_focus"), ops.end());

  EXPECT_EQ(links_ended(), ended());
  EXPECT_EQ(calls_at_store, ended()) << "before the credential check";
  EXPECT_TRUE(broker().open_requests.snapshot().empty());
  EXPECT_TRUE(broker().finishing_requests.snapshot().empty());
  // A negative result means that the connection was refused. The port must not stay open once the
  // sign-in is over.
  EXPECT_LT(test::connect_loopback(r.port), 0) << "the return port is closed";
}

TEST_F(SignInFlowTest, ProvidersAndProductWords) {
  struct Case {
    const char* name;
    std::string query;
    std::string target;
    std::string waiting;
    std::string provider;
  };
  const std::string with_case = "/org/qdr-corp/kv-3?case=0f8fad5b-d9cb-469f-a165-70867728950e";
  // radio=true changes the product word from ULMIX to KV-3, and help=true changes the expected
  // target from the kv-3 page to the distress page. The provider's name is matched exactly, so
  // Brask with a capital is not brask and falls back to WEQ.
  std::vector<Case> cases = {
      {"public radio with Brask", "?org=qdr-corp&provider=brask&radio=true", with_case,
       "Sign in with Brask in your browser, then choose Open KV-3.", "Brask"},
      {"weq and brask pairs choose Brask", "?provider=weq&provider=brask&radio=true&org=qdr-corp",
       "/org/qdr-corp/kv-3", "Sign in with Brask in your browser, then choose Open KV-3.", "Brask"},
      {"help page", "?org=qdr-corp&provider=brask&radio=true&help=true", "/org/qdr-corp/distress",
       "Sign in with Brask in your browser, then choose Open KV-3.", "Brask"},
      {"Brask in another case is WEQ", "?org=qdr-corp&provider=Brask", "/org/qdr-corp/kv-3",
       "Sign in with WEQ in your browser, then choose Open ULMIX.", "WEQ"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_browser();
    // The target in the answer has to fit the query of the case, or the sign-in would end as a
    // mismatch with public radio.
    answer_exchange(FakeReply::json(200, {{"tenant", "qdr-corp"}, {"token", kTokenA}, {"target", c.target}}));
    sign_in(kAuthorize + c.query);
    auto events = auth_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["message"], c.waiting);
    EXPECT_EQ(events[1]["state"], "complete");
    EXPECT_EQ(events[1]["provider"], c.provider);
  }
}

TEST_F(SignInFlowTest, FailuresReachThePageAsFailedEvents) {
  const std::string start_here = "Start sign-in from this workspace.";
  const std::string mismatch = "The sign-in did not match this workspace.";
  // browser tells on which side of the browser the failure lies. Without it nothing may be opened
  // and "failed" is the only event.
  struct Case {
    const char* name;
    std::string address;
    std::function<void()> setup;
    bool browser;  // the browser opens (and "waiting" precedes "failed")
    std::string message;
    std::string provider = "WEQ";
  };
  // Returns a function and does not route at once, because the loop first puts the good answer
  // back and then runs the setup. The values are captured by copy, since the function is called
  // long after this call has ended.
  auto exchange_answer = [this](nlohmann::json value, int status = 200) {
    return [this, value, status] { answer_exchange(FakeReply::json(status, value)); };
  };
  // A good answer by default, so that each use changes just the field it is about.
  auto returned = [](std::string token, std::string tenant = "qdr-corp", std::string target = "/org/qdr-corp/kv-3") {
    return nlohmann::json{{"tenant", tenant}, {"token", token}, {"target", target}};
  };
  const std::string ok = kAuthorize + "?org=qdr-corp";
  // The cases follow the order of the flow: the address and the provider, the saved sign-in, the
  // browser, the exchange, the save, the restore and the hand-over to the page. An address must
  // match in scheme, host, port and path. With alpha and qdr-corp both given as org, the address
  // is refused although the second one fits the workspace.
  std::vector<Case> cases = {
      {"another host", "https://www.example.com/api/auth/weq/authorize?org=qdr-corp", {}, false, start_here},
      {"path followed by /", kAuthorize + "/?org=qdr-corp", {}, false, start_here},
      {"port 8443", "https://www.ulmix.app:8443/api/auth/weq/authorize?org=qdr-corp", {}, false, start_here},
      {"plain http", "http://www.ulmix.app/api/auth/weq/authorize?org=qdr-corp", {}, false, start_here},
      {"no org: the default qdr", kAuthorize, {}, false, start_here},
      {"org of another workspace", kAuthorize + "?org=alpha&org=qdr-corp", {}, false, start_here},
      {"Brask without public radio", kAuthorize + "?org=qdr-corp&provider=brask", {}, false,
       "Brask is unavailable for this workspace.", "Brask"},
      {"invalid saved sign-in", ok, [this] { save("qdr-corp", {std::string(64, 'A'), "/org/qdr-corp/kv-3"}); },
       false, "Saved sign-in is invalid"},
      {"no keyring on the session bus", ok, [this] { store->fail_reads(platform::StoreError::Unusable); }, false,
       "Credential storage unavailable"},
      {"locked store", ok, [this] { store->fail_reads(platform::StoreError::Locked); }, false,
       "Unlock your operating system’s credential store, then try again."},
      {"browser cannot open", ok, [this] { app.opener_.fail = true; }, false, "Your browser could not be opened."},
      {"exchange 500", ok, exchange_answer(returned(kTokenA), 500), true,
       "Sign-in could not be completed. Start again from ULMIX."},
      {"exchange 302", ok, [this] { answer_exchange(FakeReply::redirect(302, "/")); }, true,
       "Sign-in could not be completed. Start again from ULMIX."},
      {"exchange 500 of a public radio sign-in", kAuthorize + "?org=qdr-corp&provider=brask&radio=true",
       exchange_answer(returned(kTokenA), 500), true, "Sign-in could not be completed. Start again from KV-3.",
       "Brask"},
      {"exchange not JSON", ok, [this] { answer_exchange(FakeReply::text(200, "{\"tenant\"")); }, true,
       "Invalid sign-in response"},
      {"exchange missing target", ok, exchange_answer({{"tenant", "qdr-corp"}, {"token", kTokenA}}), true,
       "Invalid sign-in response"},
      {"upper-case token", ok, exchange_answer(returned(std::string(64, 'A'))), true, mismatch},
      {"other tenant", ok, exchange_answer(returned(kTokenA, "alpha")), true, mismatch},
      {"target of another workspace", ok, exchange_answer(returned(kTokenA, "qdr-corp", "/org/alpha/kv-3")), true,
       mismatch},
      {"public radio target differs", kAuthorize + "?org=qdr-corp&provider=brask&radio=true&help=true",
       exchange_answer(returned(kTokenA)), true, "The sign-in did not match public radio.", "Brask"},
      {"save fails", ok, [this] { store->fail_writes(platform::StoreError::Failed); }, true,
       "Your sign-in could not be saved in the operating system’s credential store."},
      {"restore refused", ok,
       [this] { service.route("POST", "/api/auth/zadider/session", FakeReply::json(401, {})); }, true,
       "Sign in again to open this workspace."},
      {"restore unavailable", ok,
       [this] { service.route("POST", "/api/auth/zadider/session", FakeReply::json(503, {})); }, true,
       "The workspace is temporarily unavailable."},
      {"window moved to another page", ok, [this] { workspace->set_url("https://www.ulmix.app/org/qdr-corp/app"); },
       true, "Workspace required"},
      {"window address unreadable", ok, [this] { workspace->set_url(std::nullopt); }, true,
       "Workspace unavailable"},
      {"hand-over cannot be evaluated", ok,
       [this] {
         // Events are evaluated too: fail only the hand-over by failing after "waiting".
         service.route("POST", "/api/auth/zadider/session", [this](const test::RecordedRequest&) {
           // Set while the restore is being answered, after the "waiting" script has run, so the
           // next script is the hand-over.
           workspace->fail_operation("eval");
           return FakeReply::json(200, session_body());
         });
       },
       true, "Workspace unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh ground for each case.
    forget_browser();
    forget_links_ended();
    // A fault stays on a fake until it is cleared. All of them are taken back here, and the good
    // answers are routed again, before the setup of the case adds its own.
    app.opener_.fail = false;
    store->fail_reads(std::nullopt);
    store->fail_writes(std::nullopt);
    (void)store->remove(std::string(kSignInService), "qdr-corp");
    workspace->fail_operation("eval", false);
    workspace->set_url(test::kPublicPage);
    answer_exchange(FakeReply::json(200, returned(kTokenA)));
    service.route("POST", "/api/auth/zadider/session", FakeReply::json(200, session_body()));
    // Most cases that only vary the address have no setup, and calling an empty std::function
    // would throw.
    if (c.setup) c.setup();

    start(c.address);
    if (c.browser) {
      auto r = browser_opened();
      ASSERT_TRUE(r);
      // The browser gets its 200 in each of these cases, since the receipt itself is in order. The
      // failure is told to the workspace page alone.
      EXPECT_EQ(come_back(*r), 200);
    }
    app.settle();
    if (!c.browser) {
      std::lock_guard lock(app.opener_.mutex);
      // Also holds for the browser that cannot open, as the fake does not record a failed opening.
      EXPECT_TRUE(app.opener_.opened.empty());
    }
    workspace->fail_operation("eval", false);
    auto events = auth_events();
    std::vector<std::string> states;
    for (auto& e : events) states.push_back(e["state"]);
    const std::vector<std::string> expected =
        c.browser ? std::vector<std::string>{"waiting", "failed"} : std::vector<std::string>{"failed"};
    EXPECT_EQ(states, expected);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["message"], c.message);
    EXPECT_EQ(events.back()["provider"], c.provider);
    // Wherever the flow stops, it has to take its entries out of both maps. An open entry left
    // behind would make the next sign-in to this workspace be refused as already open.
    EXPECT_TRUE(broker().open_requests.snapshot().empty());
    EXPECT_TRUE(broker().finishing_requests.snapshot().empty());
  }
}

TEST_F(SignInFlowTest, ExchangeTimeOutFails) {
  answer_exchange(FakeReply::never());
  start(kAuthorize + "?org=qdr-corp");
  auto r = browser_opened();
  ASSERT_TRUE(r);
  EXPECT_EQ(come_back(*r), 200);
  // The exchange must have reached the service before the clock moves, so that its deadline is
  // already running.
  ASSERT_TRUE(service.wait_for_requests(1));
  clock->advance(kServiceDeadline);
  app.settle();
  EXPECT_EQ(auth_states(), (std::vector<std::string>{"waiting", "failed"}));
  EXPECT_EQ(last_message(), "The workspace could not finish signing in.");
}

TEST_F(SignInFlowTest, PairingAndRadioEndEvenWhenAnotherSignInIsOpen) {
  start(kAuthorize + "?org=qdr-corp");
  auto first = browser_opened();
  ASSERT_TRUE(first);
  // The second sign-in is refused because the first one still holds the workspace's entry in the
  // open requests. Pairing and radio end before that check, so even the refused one ends them.
  start(kAuthorize + "?org=qdr-corp");
  // The result of the wait is not looked at, since the comparison below fails anyway if the second
  // event has not come.
  app.run_until([&] { return auth_states().size() == 2; });
  EXPECT_EQ(auth_states(), (std::vector<std::string>{"waiting", "failed"}));
  EXPECT_EQ(last_message(), "Finish the open sign-in request, or cancel it first.");
  EXPECT_EQ(links_ended(), ended("qdr-corp", 2)) << "both sign-ins ended pairing and radio";
  // The first goes on undisturbed.
  EXPECT_EQ(come_back(*first), 200);
  app.settle();
  // The refused sign-in must not have removed the first one's entry or closed its return port,
  // otherwise the first could not complete.
  EXPECT_EQ(auth_states(), (std::vector<std::string>{"waiting", "failed", "complete"}));
}

TEST_F(SignInFlowTest, ClosedWorkspaceWindowStillSavesAndCompletes) {
  start(kAuthorize + "?org=qdr-corp");
  auto r = browser_opened();
  ASSERT_TRUE(r);
  // The fixture's pointer keeps the fake window readable after it is destroyed, so its scripts can
  // still be counted.
  auto evaluated_before = workspace->evaluated.size();
  ASSERT_TRUE(workspace->destroy().ok());
  EXPECT_EQ(come_back(*r), 200);
  app.settle();
  EXPECT_EQ(workspace->evaluated.size(), evaluated_before) << "no script in a closed window";
  // The sign-in was already granted, so it is kept for the next time the workspace is opened.
  EXPECT_TRUE(saved("qdr-corp"));
  // The window is gone, so the host has nowhere to deliver "complete"; the
  // flow sent it all the same and nothing failed.
  EXPECT_EQ(auth_states(), (std::vector<std::string>{"waiting"}));
  EXPECT_TRUE(broker().open_requests.snapshot().empty());
}

TEST_F(SignInFlowTest, CancelWhileWaitingGivesOneCancelledEvent) {
  start(kAuthorize + "?org=qdr-corp");
  auto r = browser_opened();
  ASSERT_TRUE(r);
  auto reply = lib::run_named_command(app, "cancel_zadider_sign_in", call_from("workspace-qdr-corp"));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->is_null());
  app.settle();
  auto events = auth_events();
  ASSERT_EQ(events.size(), 2u);
  // The cancel command names ULMIX as the provider and not the WEQ of the sign-in it ends. It
  // sends the same event when nothing is open, where there is no provider to name.
  EXPECT_EQ(events[1], (nlohmann::json{{"state", "cancelled"}, {"message", "Sign-in cancelled."}, {"provider", "ULMIX"}}));
  EXPECT_LT(test::connect_loopback(r->port), 0) << "the return server stopped";
  EXPECT_FALSE(saved("qdr-corp"));

  // With nothing open the command still answers null and tells the page.
  EXPECT_TRUE(lib::run_named_command(app, "cancel_zadider_sign_in", call_from("workspace-qdr-corp"))->is_null());
  EXPECT_EQ(auth_states().back(), "cancelled");
  open_window("controls", "kv3://localhost/index.html");
  // The command is refused for a window that is not a workspace, even though it would have nothing
  // to cancel.
  EXPECT_EQ(lib::run_named_command(app, "cancel_zadider_sign_in", call_from("controls")).error(), "Workspace required");
}

TEST_F(SignInFlowTest, CancelDuringTheSaveIsRefused) {
  std::promise<void> writing, release;
  // The store's callback is passed on as a copyable function, and a plain future cannot be copied.
  // The shared one can.
  auto released = release.get_future().share();
  store->during_operation([&, released](const std::string& op, const std::string&) {
    // Only the write is held. Holding the reads too would stop the flow before it gets to the
    // save. The promise can be set once, so this test allows for a single write.
    if (op != "write") return;
    writing.set_value();
    released.wait();
  });
  start(kAuthorize + "?org=qdr-corp");
  auto r = browser_opened();
  ASSERT_TRUE(r);
  // Both the browser and the cancel command run on threads of their own, so this one stays free to
  // hold the write and let it go.
  auto back = std::async(std::launch::async, [&] { return come_back(*r); });
  writing.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { return lib::run_named_command(app, "cancel_zadider_sign_in", call_from("workspace-qdr-corp")); });
  // The 100 ms are real time. A cancel that did not wait for the write would answer within them.
  EXPECT_EQ(cancel.wait_for(100ms), std::future_status::timeout) << "waits for the write";
  release.set_value();
  // Once the write has begun it is too late to cancel. The command is refused and sends no event,
  // so the page sees only "complete".
  EXPECT_EQ(cancel.get().error(), "Sign-in is finishing. Please wait.");
  EXPECT_EQ(back.get(), 200);
  app.settle();
  EXPECT_EQ(auth_states(), (std::vector<std::string>{"waiting", "complete"}));
}

TEST_F(SignInFlowTest, SignOutWhileTheBrowserIsOpenStopsTheSignIn) {
  start(kAuthorize + "?org=qdr-corp");
  auto r = browser_opened();
  ASSERT_TRUE(r);
  // Sign-out takes the entry out of the open requests. The waiting flow then finds itself replaced
  // and stops, with neither "failed" nor "cancelled".
  EXPECT_TRUE(lib::run_named_command(app, "forget_zadider_session", call_from("workspace-qdr-corp"))->is_null());
  app.settle();
  EXPECT_EQ(auth_states(), (std::vector<std::string>{"waiting"})) << "ends quietly";
  EXPECT_LT(test::connect_loopback(r->port), 0);
  // rfind with position 0 looks only at the start of the line, so this asks whether the entry
  // begins with "write".
  for (auto& line : store->log()) EXPECT_NE(line.rfind("write", 0), 0u) << "nothing saved";
}

TEST_F(SignInFlowTest, SessionTokenAndProofStayOutOfEveryText) {
  testing::internal::CaptureStderr();
  // In the three rounds the token comes back in a failed exchange, in an exchange that does not
  // match, and in a refused restore. These are the places where an error text could quote an
  // answer.
  std::vector<std::function<void()>> failures = {
      [this] { answer_exchange(FakeReply::json(500, {{"token", kTokenA}})); },
      [this] { answer_exchange(FakeReply::json(200, {{"tenant", "x"}, {"token", kTokenA}, {"target", "/"}})); },
      [this] {
        answer_exchange(FakeReply::json(200, {{"tenant", "qdr-corp"}, {"token", kTokenA}, {"target", "/org/qdr-corp/kv-3"}}));
        service.route("POST", "/api/auth/zadider/session", FakeReply::json(401, {{"token", kTokenA}}));
      },
  };
  for (auto& f : failures) {
    f();
    sign_in(kAuthorize + "?org=qdr-corp");
  }
  save("qdr-corp", {kTokenA, "/org/qdr-corp/kv-3"});
  // The route of the last round still answers 401 with the token in its body, so this command's
  // own error text is tested as well.
  auto resumed = lib::run_named_command(app, "resume_zadider_session", call_from("workspace-qdr-corp"));
  std::string err = testing::internal::GetCapturedStderr();

  std::vector<std::string> secrets = {kTokenA};
  // Each attempt makes a new proof, so they are all collected from the exchange bodies the service
  // recorded.
  for (auto& r : service.requests_to("/api/auth/weq/exchange"))
    secrets.push_back(nlohmann::json::parse(r.body)["proof"]);
  std::string texts = err + (resumed.ok() ? resumed->dump() : resumed.error());
  for (auto& e : app.host_events) texts += e.payload.dump();
  for (auto& s : workspace->evaluated) texts += s;
  // Three sign-ins with "waiting" and "failed" each make six events. If the flows had not run, the
  // search below would find nothing and prove nothing.
  EXPECT_EQ(auth_states().size(), 6u);
  for (auto& secret : secrets) EXPECT_EQ(texts.find(secret), std::string::npos);
}

TEST(SignInValues, RequestIdProofAndChallenge) {
  // After a fixed d702 the id carries the given number as four hex digits, padded with zeros: 4095
  // is 0fff and 50000 is c350. The other 56 characters differ from one sign-in to the next.
  auto a = make_sign_in_values(4095);
  auto b = make_sign_in_values(50000);
  EXPECT_EQ(a.request_id.substr(0, 8), "d7020fff");
  EXPECT_EQ(b.request_id.substr(0, 8), "d702c350");
  for (auto& v : {a, b}) {
    EXPECT_EQ(v.request_id.size(), 64u);
    EXPECT_EQ(v.proof.size(), 64u);
    EXPECT_TRUE(is_session_token(v.request_id));
    EXPECT_TRUE(is_session_token(v.proof));
    auto digest = sha256(v.proof);
    EXPECT_EQ(v.challenge, base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)));
    // The 32 bytes of the digest take 43 characters in base64url without padding.
    EXPECT_EQ(v.challenge.size(), 43u);
  }
  EXPECT_NE(a.proof, b.proof);
  // The first eight characters differ through the number alone, so only the rest can show that the
  // id is random.
  EXPECT_NE(a.request_id.substr(8), b.request_id.substr(8));
}

TEST(SignInQuery, PairsInFormEncoding) {
  // Pairs keep their order and a repeated name stays twice. The empty piece between && is dropped,
  // b without an equals sign gets an empty value, a pair with an empty name is kept, and x+y%21 is
  // decoded to "x y!".
  auto pairs = query_pairs("https://www.ulmix.app/x?a=1&&b&c=x+y%21&a=2&=v");
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "1"}, {"b", ""}, {"c", "x y!"}, {"a", "2"}, {"", "v"}}));
  // Names and values are compared after decoding: %62 is b, so this is brask, while the plus in
  // the next line becomes a space and "brask " is not. The name provider must match in case too.
  EXPECT_EQ(choose_provider("https://h/?provider=%62rask"), Provider::Brask);
  EXPECT_EQ(choose_provider("https://h/?provider=brask+"), Provider::Weq);
  EXPECT_EQ(choose_provider("https://h/?Provider=brask"), Provider::Weq);
  EXPECT_EQ(choose_provider("https://h/"), Provider::Weq);
}

}  // namespace
}  // namespace kv3::auth_broker

namespace kv3::auth_broker {
namespace {

TEST(DesktopAuthEvents, PayloadEscapesAndTargetsTheWorkspaceWindowOnly) {
  // Holds the three kinds of characters that JSON must escape here: quotes, a backslash and a line
  // break. The raw string below shows them in escaped form.
  const std::string message = "a \"quoted\" back\\slash\nand a line break";
  EXPECT_EQ(desktop_auth_payload("failed", message, "WEQ"),
            R"({"state":"failed","message":"a \"quoted\" back\\slash\nand a line break","provider":"WEQ"})");
  host::fake::FakeApp app;
  // No window: nothing is evaluated and nothing fails.
  notify_zadider_auth(app, "qdr-corp", "failed", message, "WEQ");
  EXPECT_TRUE(app.host_events.empty());

  // The three windows belong to the same workspace and show the same address, so only the label
  // can decide which one is told.
  for (auto label : {"workspace-qdr-corp", "game-overlay-qdr-corp", "radio-display-qdr-corp"}) {
    host::WindowSpec spec;
    spec.label = label;
    spec.url = "https://www.ulmix.app/org/qdr-corp/kv-3";
    ASSERT_TRUE(app.build_window(spec).ok());
  }
  notify_zadider_auth(app, "qdr-corp", "failed", message, "WEQ");
  ASSERT_EQ(app.host_events.size(), 1u);
  EXPECT_EQ(app.host_events[0].label, "workspace-qdr-corp");
  EXPECT_EQ(app.host_events[0].payload["message"], message);
  // One call delivers the state twice to the workspace window, as a host event and as a script,
  // and each arrives exactly once.
  EXPECT_EQ(app.window("workspace-qdr-corp")->evaluated.size(), 1u);
  EXPECT_TRUE(app.window("game-overlay-qdr-corp")->evaluated.empty());
  EXPECT_TRUE(app.window("radio-display-qdr-corp")->evaluated.empty());
}

}  // namespace
}  // namespace kv3::auth_broker
