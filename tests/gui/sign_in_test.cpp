// A browser sign-in in the real engine: a workspace window on a stand-in for
// the service origin navigates to the sign-in address; the program opens the
// system browser (a stand-in registered as the desktop's https handler, which
// plays the service's redirect back to the loopback return server), exchanges
// the receipt with the stand-in service, saves the sign-in and hands the
// session to the page bridge, which keeps it in the page's local storage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/access.hpp"
#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/state.hpp"
#include "captured_output.hpp"
#include "fake_service.hpp"
#include "gui_harness.hpp"
#include "shell/command_table.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "memory_credential_store.hpp"
#include "stand_in_browser.hpp"
#include "webkit_test_env.hpp"

namespace kv3 {
namespace {

using test::FakeReply;
using test::read_text;
using test::register_stand_in_browser;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kLabel = "workspace-qdr-corp";

// Every file under `root` outside the web views' own storage (where the page
// keeps its session by design) that contains `secret`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& secret) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (path.find("/workspaces/") != std::string::npos || !it->is_regular_file(ec)) continue;
    if (read_text(it->path()).find(secret) != std::string::npos) found.push_back(path);
  }
  return found;
}

TEST(SignInGui, BrowserSignInEndsWithTheSessionInThePage) {
  // What the program and its web processes write to standard output and error.
  test::CapturedOutput output;
  test::FakeService service;
  const std::string page = "<!doctype html><meta charset=utf-8><title>KV-3</title><p>public radio</p>";
  service.route("GET", "/org/qdr-corp/kv-3", FakeReply::html(page));
  service.route("POST", "/api/auth/weq/exchange",
                FakeReply::json(200, {{"tenant", "qdr-corp"}, {"token", kToken}, {"target", "/org/qdr-corp/kv-3"}}));
  service.route("POST", "/api/auth/zadider/session",
                FakeReply::json(200, {{"tenant", "qdr-corp"},
                                      {"token", kToken},
                                      {"target", "/org/qdr-corp/kv-3"},
                                      {"expiresAt", "2099-01-01T00:00:00.000Z"},
                                      {"profile", {{"id", "p-1"}, {"name", "Pilot"}}}}));
  service.use_for_service_requests();

  // The program's own builder, command handler and access tables; no setup
  // windows, so the test opens the workspace window itself.
  lib::RunOptions options;
  options.invoke = lib::invoke_handler();
  options.setup = [](host::App&) -> Status { return {}; };
  host::Builder builder = lib::make_builder(options);
  auto authority = config::build_access_authority();
  ASSERT_TRUE(authority.ok());
  builder.access_check(config::access_check(std::make_shared<const config::AccessAuthority>(std::move(*authority))));
  host::HostConfig config;
  config.product_name = "KV-3 test";
  config.version = "1.0.0-test";
  config.identifier = "space.qdrcorp.kv3.guitest";
  auto& gui = testing::GuiHarness::build(std::move(builder), std::move(config));
  host::App& app = gui.app();

  auto store = std::make_shared<test::MemoryCredentialStore>();
  app.state<auth_broker::BrokerState>().store = store;  // never the tester's keyring
  const auto log = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "browser.log";
  register_stand_in_browser(log);
  host::gtk::set_web_context_hook(
      [&service](void* context) { test::route_context_to(WEBKIT_WEB_CONTEXT(context), service); });

  ASSERT_TRUE(lib::build_workspace_window(app, "qdr-corp", kLabel, "/org/qdr-corp/kv-3").ok());
  ASSERT_TRUE(gui.wait_loaded(kLabel, service.origin() + "/org/qdr-corp/kv-3"));
  auto before = gui.eval(kLabel, "return localStorage.getItem('ulmix_session_token_qdr-corp');");
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_TRUE(before->is_null());

  // The page starts a sign-in: the navigation is held and the sign-in runs.
  ASSERT_TRUE(gui.eval(kLabel, "window.__signingIn = true; location.href = '/api/auth/weq/authorize?org=qdr-corp';"
                               " return true;").ok());
  const bool signed_in = gui.run_until(
      [&] {
        auto token = gui.eval(kLabel, "return localStorage.getItem('ulmix_session_token_qdr-corp');");
        return token.ok() && *token == kToken;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(signed_in) << "browser log:\n" << read_text(log);

  // A failing renewal and a session that does not match the workspace: their
  // error texts, like everything written so far, never carry the token.
  // The hand-over replaced the document that started the sign-in: wait for the new one.
  ASSERT_TRUE(gui.run_until([&] {
    auto state = gui.eval(kLabel, "return [window.__signingIn === undefined, document.readyState];");
    return state.ok() && *state == host::Json{true, "complete"};
  }));
  std::vector<std::string> errors;
  auto failing_resume = [&] {
    const std::string script =
        "try { await window.__KV3_HOST__.invoke('resume_zadider_session', {}); return null; }"
        " catch (e) { return String(e); }";
    auto r = gui.eval(kLabel, script);
    // The page that took the session may still be replaced by its target's
    // load; the call is then made again in the new document.
    for (int i = 0; i < 3 && !r.ok() && r.error().find("no longer reachable") != std::string::npos; ++i) {
      ASSERT_TRUE(gui.wait_loaded(kLabel, service.origin() + "/org/qdr-corp/kv-3"));
      r = gui.eval(kLabel, script);
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->is_string()) << *r;
    errors.push_back(r->get<std::string>());
  };
  service.route("POST", "/api/auth/zadider/session", FakeReply::text(503, "token " + kToken + " refused"));
  failing_resume();
  service.route("POST", "/api/auth/zadider/session",
                FakeReply::json(200, {{"tenant", "mbt-radio"}, {"token", kToken}, {"target", "/org/mbt-radio/kv-3"},
                                      {"expiresAt", "2099-01-01T00:00:00.000Z"}, {"profile", {{"id", "p-2"}}}}));
  failing_resume();
  const std::string written = output.release();
  if (::testing::Test::HasFailure()) std::printf("%s", written.c_str());  // the failures reported meanwhile
  EXPECT_EQ(written.find(kToken), std::string::npos) << written;
  for (const auto& error : errors) EXPECT_EQ(error.find(kToken), std::string::npos) << error;
  EXPECT_EQ(errors, (std::vector<std::string>{"The workspace is temporarily unavailable.",
                                              "The sign-in did not match this workspace."}));
  for (const char* root : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    EXPECT_EQ(files_holding(std::getenv(root), kToken), std::vector<std::string>{}) << root;

  // The bridge's other keys, and the page back on the session's target.
  auto keys = gui.eval(kLabel,
                       "return [localStorage.getItem('ulmix_session_token'),"
                       " JSON.parse(localStorage.getItem('ulmix_user_profile_qdr-corp')).id, location.pathname];");
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(*keys, (host::Json{kToken, "p-1", "/org/qdr-corp/kv-3"}));

  // The browser got the sign-in address and came back to the loopback server.
  const std::string browser = read_text(log);
  EXPECT_NE(browser.find("open " + service.origin() + "/api/auth/weq/authorize?org=qdr-corp&zadider_request=d702"),
            std::string::npos)
      << browser;
  EXPECT_NE(browser.find("return 200"), std::string::npos) << browser;
  EXPECT_EQ(service.requests_to("/api/auth/weq/exchange").size(), 1u);
  EXPECT_EQ(service.requests_to("/api/auth/weq/authorize").size(), 0u) << "the page never went there";
  auto saved = store->get(std::string(auth_broker::kSignInService), "qdr-corp");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->secret, auth_broker::stored_form({kToken, "/org/qdr-corp/kv-3"}));
}

}  // namespace
}  // namespace kv3
