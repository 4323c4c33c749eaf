/*
 * Decides what happens when a window that shows service pages heads for another top-level address,
 * then carries that out. decide_workspace_navigation parses the address and puts it through
 * ordered tests without side effects; on_workspace_navigation turns the result into a sign-in
 * task, a browser launch or a boundary report and returns whether the page may load. Order matters
 * twice, in those tests and in the workspace path table, because the first match settles the case.
 * The code keeps no state between calls.
 */
#include "shell/navigation.hpp"

#include <array>

#include "auth_broker/state.hpp"
#include "lib/caller.hpp"
#include "lib/controls.hpp"

namespace kv3::lib {
namespace {

constexpr std::string_view kSignInPath = "/api/auth/weq/authorize";

constexpr std::array<std::string_view, 8> kBrowserPaths = {
    "/docs",      "/help",      "/download", "/distress", "/downloads", "/api/kv3/download/source",
    "/api/auth/weq/link-browser", "/api/kv3/download/windows/x86_64"};
// The closing slash keeps look-alikes out: "/docs/setup" matches here, while "/docsearch" matches
// neither list. The bare "/docs" is covered by the exact list.
constexpr std::array<std::string_view, 4> kBrowserPrefixes = {"/downloads/", "/api/zadider/download/", "/docs/",
                                                              "/help/"};

// The workspace path table: the first line whose path test matches decides,
// by its extra condition and the slugs it is for.
enum class PathTest { Exact, Prefix };
enum class Extra { None, QdrSatellite, QdrMissionStation, SignInSuccess, OwnOrg };
enum class For { Every, Qdr, QdrCorp };
struct PathLine {
  PathTest test;
  std::string_view path;
  Extra extra;
  For slugs;
};
// The two exact "/auth/" lines must stay above the "/auth/" prefix. Slug "acme" may show
// "/auth/weq-error" through its own line, but the prefix line, which is for qdr, would refuse it.
// Likewise a qdr "/auth/weq-success" that fails its extra condition is refused at its line and
// never reaches the wider prefix.
constexpr PathLine kWorkspacePaths[] = {
    {PathTest::Exact, "/", Extra::None, For::Every},
    {PathTest::Exact, "/game-overlay", Extra::None, For::Qdr},
    {PathTest::Prefix, "/radio/", Extra::QdrSatellite, For::Qdr},
    {PathTest::Prefix, "/mission-station/", Extra::QdrMissionStation, For::Qdr},
    {PathTest::Exact, "/auth/weq-error", Extra::None, For::Every},
    {PathTest::Exact, "/auth/weq-success", Extra::SignInSuccess, For::Every},
    {PathTest::Exact, "/app", Extra::None, For::Qdr},
    {PathTest::Prefix, "/org/", Extra::OwnOrg, For::Every},
    {PathTest::Prefix, "/app/", Extra::None, For::Qdr},
    {PathTest::Prefix, "/auth/", Extra::None, For::Qdr},
    {PathTest::Prefix, "/admin/", Extra::None, For::Qdr},
    {PathTest::Prefix, "/api/", Extra::None, For::Every},
    {PathTest::Prefix, "/_next/", Extra::None, For::Every},
    {PathTest::Prefix, "/workspace/", Extra::None, For::QdrCorp},
};

bool is_browser_path(std::string_view path) {
  for (auto p : kBrowserPaths)
    if (path == p) return true;
  for (auto p : kBrowserPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

// The third piece of the path split at "/" ("", "org", slug, ...).
std::string_view org_piece(std::string_view path) {
  // The path must start with "/org/", since substr throws on a start beyond the end.
  // "/org/acme/cases" and "/org/acme" both give "acme"; "/org/" gives an empty piece.
  auto rest = path.substr(std::string_view("/org/").size());
  return rest.substr(0, rest.find('/'));
}

// Both query values are required: a missing or foreign org refuses the page before the redirect is
// looked at.
bool sign_in_success_ok(std::string_view slug, const Url& url) {
  auto org = query_org_value(url.query);
  if (!org || *org != slug) return false;
  auto redirect = query_redirect_value(url.query);
  return redirect && redirect_target_ok(url, slug, *redirect);
}

// The fixed "qdr" in the two radio cases agrees with the window's slug because
// workspace_path_allowed asks for_slug first and those table lines are for qdr.
bool extra_holds(Extra extra, std::string_view slug, const Url& url) {
  switch (extra) {
    case Extra::None: return true;
    case Extra::QdrSatellite: return satellite_path_ok("qdr", url.serialize());
    case Extra::QdrMissionStation: return mission_station_path_ok("qdr", url);
    case Extra::SignInSuccess: return sign_in_success_ok(slug, url);
    case Extra::OwnOrg: return org_piece(url.path) == slug;
  }
  return false;
}

bool for_slug(For slugs, std::string_view slug) {
  switch (slugs) {
    case For::Every: return true;
    case For::Qdr: return slug == "qdr";
    case For::QdrCorp: return slug == "qdr-corp";
  }
  return false;
}

bool workspace_path_allowed(std::string_view slug, const Url& url) {
  for (const auto& line : kWorkspacePaths) {
    bool matches = line.test == PathTest::Exact ? url.path == line.path : url.path.starts_with(line.path);
    // Returns on the first matching line even when the answer is no, so a refused path gets no
    // second chance further down. A path without a line is refused.
    if (matches) return for_slug(line.slugs, slug) && extra_holds(line.extra, slug, url);
  }
  return false;
}

// Walks the pieces between "&" and returns the first whose decoded name equals the key. For
// "a=1&&org=qdr&org=x" and key "org" it passes "a=1", skips the empty piece and returns "qdr". A
// key without "=" gives an empty string, which differs from nullopt for an absent key.
std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view key) {
  std::string_view rest = query ? std::string_view(*query) : std::string_view();
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    // Without the npos test the last piece would never be consumed: npos + 1 wraps to 0 and the
    // loop would read the same text again.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq));
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

bool is_external_web_url(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (!url.host || url.host->empty()) return false;
  const std::string& host = *url.host;
  // These are whole-host comparisons, with the IPv6 loopback in its bracketed form; the suffix
  // test below adds names such as "app.localhost".
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "[::1]") return false;
  if (host.ends_with(".localhost")) return false;
  return url.username.empty() && url.password.empty();
}

std::optional<std::string> query_org_value(const std::optional<std::string>& query) {
  return query_value(query, "org");
}

std::optional<std::string> query_redirect_value(const std::optional<std::string>& query) {
  return query_value(query, "redirect");
}

bool redirect_target_ok(const Url& address, std::string_view slug, std::string_view redirect) {
  // A relative redirect such as "/org/acme" takes its origin from the address; one that cannot be
  // parsed counts as not allowed.
  auto target = parse_url(redirect, address);
  return target && is_workspace_path(slug, *target);
}

NavigationDecision decide_workspace_navigation(std::string_view slug, std::string_view address) {
  auto url = parse_url(address);
  if (url) {
    bool service = is_service_origin(*url);
    // Comes before the path table, whose "/api/" line would otherwise let the sign-in page load
    // inside the window.
    if (service && url->path == kSignInPath) return {false, NavigationEffect::StartSignIn};
    if (is_external_web_url(*url) && !service) return {false, NavigationEffect::OpenBrowser};
    // Also ahead of the table, for the same reason: "/api/kv3/download/source" would match "/api/"
    // and stay in the window.
    if (service && is_browser_path(url->path)) return {false, NavigationEffect::OpenBrowser};
    if (is_valid_slug(slug) && service && workspace_path_allowed(slug, *url)) return {true, NavigationEffect::None};
    if (address == "about:blank") return {true, NavigationEffect::None};
    // What remains on the service origin is a page this workspace may not show, for example
    // "/org/beta" in a window of "acme", or any such page when the slug is invalid.
    if (service) return {false, NavigationEffect::ReportBoundary};
    return {false, NavigationEffect::None};
  }
  if (address == "about:blank") return {true, NavigationEffect::None};
  return {false, NavigationEffect::None};
}

// The answer depends on the decision alone: a browser that fails to open or an event that is not
// delivered does not turn a refusal into a load.
bool on_workspace_navigation(const NavigationContext& context, const std::string& address) {
  auto decision = decide_workspace_navigation(context.slug, address);
  host::App& app = *context.app;
  switch (decision.effect) {
    case NavigationEffect::None:
      break;
    case NavigationEffect::StartSignIn:
      // Moves itself onto the task runtime; not awaited.
      auth_broker::zadider_sign_in_task(app, context.slug, context.label, address);
      break;
    case NavigationEffect::OpenBrowser:
      (void)app.opener().open_url(address);
      break;
    case NavigationEffect::ReportBoundary:
      // The report carries the slug of the window that was stopped, not the refused address.
      reveal_controls(app);
      (void)emit_text_to_controls(app, "ulmix:workspace-boundary", context.slug);
      break;
  }
  return decision.allow;
}

}  // namespace kv3::lib
