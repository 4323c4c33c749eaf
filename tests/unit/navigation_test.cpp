#include <gtest/gtest.h>

#include "shell/navigation.hpp"
#include "windows_fixture.hpp"

namespace kv3::lib {
namespace {

using test::WindowsFixture;
constexpr auto Allow = NavigationDecision{true, NavigationEffect::None};
constexpr auto Deny = NavigationDecision{false, NavigationEffect::None};
constexpr auto SignIn = NavigationDecision{false, NavigationEffect::StartSignIn};
constexpr auto Browser = NavigationDecision{false, NavigationEffect::OpenBrowser};
constexpr auto Boundary = NavigationDecision{false, NavigationEffect::ReportBoundary};

struct Case {
  const char* slug;
  std::string address;
  NavigationDecision expected;
};

std::string S(const std::string& path) { return WindowsFixture::service(path); }
const std::string kCase = "?case=0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(NavigationPolicy, DecisionTable) {
  const Case cases[] = {
      // The public workspace keeps to its own pages.
      {"qdr-corp", S("/org/qdr-corp"), Allow},
      {"qdr-corp", S("/org/qdr-corp/"), Allow},
      {"qdr-corp", S("/org/qdr-corp/kv-3" + kCase), Allow},
      {"qdr-corp", S("/org/qdr-corp/distress"), Allow},
      {"qdr-corp", S("/org/qdr-corp2/kv-3"), Boundary},
      {"qdr-corp", S("/org/other/kv-3"), Boundary},
      {"qdr-corp", S("/org/qdr%2Dcorp/kv-3"), Boundary},
      {"qdr-corp", S("/org/"), Boundary},
      {"qdr-corp", S("/"), Allow},
      {"qdr-corp", S("/workspace/kora"), Allow},
      {"mbt-radio", S("/workspace/kora"), Boundary},
      // Sign-in, browser paths and the API.
      {"qdr-corp", S("/api/auth/weq/authorize?provider=brask"), SignIn},
      {"Not-A-Slug", S("/api/auth/weq/authorize"), SignIn},
      {"qdr-corp", S("/api/anything/at/all"), Allow},
      {"mbt-radio", S("/_next/static/app.js"), Allow},
      {"qdr-corp", S("/api/auth/weq/link-browser"), Browser},
      {"qdr-corp", S("/api/kv3/download/source"), Browser},
      {"qdr-corp", S("/api/kv3/download/windows/x86_64"), Browser},
      {"qdr-corp", S("/api/zadider/download/linux"), Browser},
      {"qdr-corp", S("/downloads"), Browser},
      {"qdr-corp", S("/downloads/latest"), Browser},
      {"qdr-corp", S("/downloadsx"), Boundary},
      {"qdr-corp", S("/docs"), Browser},
      {"qdr-corp", S("/docs/radio"), Browser},
      {"qdr-corp", S("/help/"), Browser},
      {"qdr", S("/distress"), Browser},
      // The sign-in return page and its check.
      {"qdr-corp", S("/auth/weq-success?org=qdr-corp&redirect=/org/qdr-corp/kv-3"), Allow},
      {"qdr-corp", S("/auth/weq-success?redirect=%2Forg%2Fqdr-corp%2Fkv-3&&org=qdr%2Dcorp"), Allow},
      {"qdr-corp", S("/auth/weq-success?redirect=/org/qdr-corp/kv-3"), Boundary},
      {"qdr-corp", S("/auth/weq-success?org=other&redirect=/org/qdr-corp/kv-3"), Boundary},
      {"qdr-corp", S("/auth/weq-success?org=qdr-corp"), Boundary},
      {"qdr-corp", S("/auth/weq-success?org=qdr-corp&redirect=/org/other/kv-3"), Boundary},
      {"qdr-corp", S("/auth/weq-success?org=qdr-corp&redirect=https://evil.example/org/qdr-corp/kv-3"), Boundary},
      {"qdr-corp", S("/auth/weq-error"), Allow},
      {"qdr-corp", S("/auth/other"), Boundary},
      // The site-root slug.
      {"qdr", S("/app"), Allow},
      {"qdr", S("/app/settings"), Allow},
      {"qdr", S("/auth/login"), Allow},
      {"qdr", S("/admin/organizations"), Allow},
      {"qdr", S("/game-overlay"), Allow},
      {"qdr", S("/radio/display"), Allow},
      {"qdr", S("/radio/overlay"), Allow},
      {"qdr", S("/radio/other"), Boundary},
      {"qdr", S("/mission-station/opord/" + kUuid), Allow},
      {"qdr", S("/mission-station/plan/" + kUuid), Boundary},
      {"qdr", S("/auth/weq-success?org=other&redirect=/app"), Boundary},
      {"qdr-corp", S("/app"), Boundary},
      {"qdr-corp", S("/game-overlay"), Boundary},
      {"qdr-corp", S("/radio/display"), Boundary},
      {"qdr-corp", S("/admin/organizations"), Boundary},
      // A slug that is not valid allows no service page.
      {"Qdr-corp", S("/org/Qdr-corp/kv-3"), Boundary},
      {"Qdr-corp", S("/api/x"), Boundary},
      {"Qdr-corp", S("/docs"), Browser},
      {"Qdr-corp", "about:blank", Allow},
      // Off the service origin.
      {"qdr-corp", "https://example.org/page?x=1", Browser},
      {"qdr-corp", "http://" + std::string(config::service_host()) + "/org/qdr-corp/kv-3", Browser},
      {"qdr-corp", "https://" + std::string(config::service_host()) + ":8443/org/qdr-corp/kv-3", Browser},
      {"qdr-corp", "https://" + std::string(config::service_host()) + ":443/org/qdr-corp/kv-3", Allow},
      {"qdr-corp", "https://user@" + std::string(config::service_host()) + "/org/qdr-corp/kv-3", Deny},
      {"qdr-corp", "https://user:pw@example.org/", Deny},
      {"qdr-corp", "http://localhost:3000/", Deny},
      {"qdr-corp", "https://127.0.0.1/", Deny},
      {"qdr-corp", "http://0.0.0.0/", Deny},
      {"qdr-corp", "http://[::1]:8080/", Deny},
      {"qdr-corp", "https://app.localhost/", Deny},
      {"qdr-corp", "mailto:ops@example.org", Deny},
      {"qdr-corp", "file:///etc/passwd", Deny},
      {"qdr-corp", "data:text/html,hi", Deny},
      {"qdr-corp", "blob:" + S("/0f8fad5b-d9cb-469f-a165-70867728950e"), Deny},
      {"qdr-corp", "about:srcdoc", Deny},
      {"qdr-corp", "about:blank", Allow},
      {"qdr-corp", "not a url", Deny},
  };
  for (const auto& c : cases) {
    auto got = decide_workspace_navigation(c.slug, c.address);
    EXPECT_EQ(got.allow, c.expected.allow) << c.slug << " " << c.address;
    EXPECT_EQ(got.effect, c.expected.effect) << c.slug << " " << c.address;
  }
}

TEST(NavigationPolicy, QueryReaders) {
  EXPECT_EQ(query_org_value(std::nullopt), std::nullopt);
  EXPECT_EQ(query_org_value(std::string("&&org&org=late")), "");
  EXPECT_EQ(query_org_value(std::string("x=1&or%67=a+b%21=c")), "a b!=c");
  EXPECT_EQ(query_redirect_value(std::string("redirect=")), "");
  EXPECT_EQ(query_redirect_value(std::string("redirects=x")), std::nullopt);
}

TEST(NavigationPolicy, EffectsAreCarriedOut) {
  WindowsFixture f;
  auto& app = *f.app;
  NavigationContext context{&app, "qdr-corp", "workspace-qdr-corp"};

  EXPECT_FALSE(on_workspace_navigation(context, "https://example.org/help?a=1#top"));
  EXPECT_FALSE(on_workspace_navigation(context, S("/downloads/latest")));
  EXPECT_EQ(app.opener_.opened, (std::vector<std::string>{"https://example.org/help?a=1#top", S("/downloads/latest")}));

  EXPECT_TRUE(on_workspace_navigation(context, S("/org/qdr-corp/kv-3")));
  EXPECT_TRUE(f.controls()->operations.empty());

  EXPECT_FALSE(on_workspace_navigation(context, S("/org/other/kv-3")));
  EXPECT_EQ(f.controls()->operations, (std::vector<std::string>{"show", "set_focus", "emit"}));
  ASSERT_EQ(app.host_events.size(), 1u);
  EXPECT_EQ(app.host_events[0].event, "ulmix:workspace-boundary");
  EXPECT_EQ(app.host_events[0].payload, "qdr-corp");

  // Nothing reaches the page when the browser or `controls` cannot be reached.
  app.opener_.fail = true;
  EXPECT_FALSE(on_workspace_navigation(context, "https://example.org/"));
  f.controls()->fail_operation("emit");
  EXPECT_FALSE(on_workspace_navigation(context, S("/org/other/kv-3")));
  EXPECT_EQ(app.host_events.size(), 1u);
}

TEST(NavigationPolicy, TheSignInPathStartsTheDesktopSignIn) {
  WindowsFixture f;
  auto& app = *f.app;
  ASSERT_TRUE(app.build_window({.label = "workspace-qdr-corp", .url = S("/org/qdr-corp/kv-3")}));
  NavigationContext context{&app, "qdr-corp", "workspace-qdr-corp"};
  EXPECT_FALSE(on_workspace_navigation(context, S("/api/auth/weq/authorize?provider=brask")));
  // The sign-in runs in the background and tells the page it is waiting.
  ASSERT_TRUE(app.run_until([&] {
    for (const auto& e : app.host_events)
      if (e.label == "workspace-qdr-corp" && e.event == "ulmix:desktop-auth") return true;
    return false;
  }));
}

}  // namespace
}  // namespace kv3::lib
