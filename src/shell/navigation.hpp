#pragma once
// The navigation policy of windows that show service pages: which top-level
// pages a window of a workspace may show, and where everything else goes
// (the desktop sign-in, the system browser, or a boundary report to
// `controls`).
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "kv3/base/url.hpp"

namespace kv3::lib {

// One per window, created by the window builder.
struct NavigationContext {
  host::App* app = nullptr;
  std::string slug;   // exactly as the builder received it
  std::string label;  // the window's label
};

enum class NavigationEffect { None, StartSignIn, OpenBrowser, ReportBoundary };

struct NavigationDecision {
  bool allow = false;
  NavigationEffect effect = NavigationEffect::None;
  bool operator==(const NavigationDecision&) const = default;
};

// The decision table for a top-level navigation of a window of `slug` to
// `address` (the full text the web view gives), without carrying it out.
NavigationDecision decide_workspace_navigation(std::string_view slug, std::string_view address);

// Decides and carries out the effect: starts the sign-in task, opens the
// system browser, or shows `controls` and emits "ulmix:workspace-boundary".
// Runs on the main thread; never blocks.
bool on_workspace_navigation(const NavigationContext& context, const std::string& address);

// http(s) with a non-empty host that is not a local one, and no user info.
bool is_external_web_url(const Url& url);
// The decoded value of the first "org" / "redirect" pair of a form-encoded query.
std::optional<std::string> query_org_value(const std::optional<std::string>& query);
std::optional<std::string> query_redirect_value(const std::optional<std::string>& query);
// `redirect`, resolved against `address`, is a workspace page of `slug`.
bool redirect_target_ok(const Url& address, std::string_view slug, std::string_view redirect);

}  // namespace kv3::lib
