/*
 * Ties a window to a workspace by two independent facts: the slug written in its label and the
 * address of the page it shows now. The label is taken apart and checked first, then the page path
 * that belongs to that slug and window kind is built and compared with the real one, so neither
 * fact is enough alone. The decisions are made on plain label and address values; the overloads
 * taking a window or a call look those values up and pass them on. run_caller_check is the entry
 * that picks the test for a command and fills in the call.
 */
#include "lib/caller.hpp"

#include "kv3/base/uuid.hpp"
#include "config/product.hpp"
#include "host/local_pages.hpp"
#include "lib/window_kinds.hpp"

namespace kv3::lib {
namespace {

// The workspace whose pages lie at the root of the site, without "/org/<slug>" in front; its
// "kv-3" page is the exception and keeps the long form.
constexpr std::string_view kSiteRootSlug = "qdr";
// The workspace that has a distress page under "/org/" and may carry a query in a sign-in target.
constexpr std::string_view kPublicSlug = "qdr-corp";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The prefix of the pages that lie under a workspace ("" for the site-root slug).
std::string workspace_root(std::string_view slug) {
  return slug == kSiteRootSlug ? std::string() : "/org/" + std::string(slug);
}

bool is_station_kind(std::string_view kind) { return kind == "mission" || kind == "opord" || kind == "briefing"; }

Result<std::string> caller_failure(std::string_view text) { return fail(std::string(text)); }

}  // namespace

std::string game_overlay_path(std::string_view slug) { return workspace_root(slug) + "/game-overlay"; }

// The size test comes first because front() and back() need a non-empty text. An underscore is
// refused, so "__" in a station label can never be part of the slug.
bool is_valid_slug(std::string_view s) {
  if (s.size() < 2 || s.size() > 64 || !is_lower(s.front()) || s.back() == '-') return false;
  for (char c : s)
    if (!is_lower(c) && !is_digit(c) && c != '-') return false;
  return true;
}

std::optional<std::string_view> workspace_slug_of_label(std::string_view label) {
  const WindowKindRow* row = window_kind_of(label);
  if (!row || !row->workspace_bound) return std::nullopt;
  // What follows the prefix is the whole slug for the kinds other than Station.
  std::string_view rest = label.substr(row->label_prefix.size());
  if (row->kind != WindowKind::Station) {
    if (is_valid_slug(rest)) return rest;
    return std::nullopt;
  }
  // slug "__" kind "__" id
  const size_t a = rest.find("__");
  if (a == std::string_view::npos) return std::nullopt;
  // Searching from a + 2 steps over the first separator. In "ab__mission__<id>" a is 2 and b is
  // 11, so the kind is the 7 characters from 4 and the id starts at 13.
  const size_t b = rest.find("__", a + 2);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view slug = rest.substr(0, a), kind = rest.substr(a + 2, b - a - 2), id = rest.substr(b + 2);
  if (id.find("__") != std::string_view::npos) return std::nullopt;
  // Called for its checks of slug, kind and id; the path it builds is dropped.
  if (!station_path(slug, kind, id)) return std::nullopt;
  return slug;
}

std::optional<std::string> satellite_path(std::string_view slug, std::string_view mode) {
  if (!is_valid_slug(slug) || (mode != "display" && mode != "overlay")) return std::nullopt;
  return workspace_root(slug) + "/radio/" + std::string(mode);
}

std::optional<std::string> station_path(std::string_view slug, std::string_view kind, std::string_view id) {
  if (!is_valid_slug(slug) || !is_station_kind(kind) || !is_uuid_text(id)) return std::nullopt;
  return workspace_root(slug) + "/mission-station/" + std::string(kind) + "/" + std::string(id);
}

bool is_service_origin(const Url& url) {
  return url.scheme == "https" && url.host && *url.host == config::service_host() && url.port_or_default() == 443 &&
         url.username.empty() && url.password.empty();
}

bool is_service_origin(std::string_view address) {
  auto url = parse_url(address);
  return url && is_service_origin(*url);
}

// The path must match exactly, while query and fragment are not looked at. For "qdr" this accepts
// "/org/qdr/kv-3" and "/app" but not "/org/qdr/app"; for another slug "/org/<slug>/app" is the
// right form.
bool is_workspace_path(std::string_view slug, const Url& url) {
  if (!is_service_origin(url)) return false;
  const std::string& path = url.path;
  const std::string org = "/org/" + std::string(slug);
  if (path == org + "/kv-3") return true;
  if (slug == kPublicSlug && path == "/org/qdr-corp/distress") return true;
  if (slug == kSiteRootSlug) return path == "/app" || path == "/distress" || path == "/admin/organizations";
  return path == org + "/app";
}

bool mission_station_path_ok(std::string_view slug, const Url& url) {
  if (!is_service_origin(url)) return false;
  const std::string base = workspace_root(slug) + "/mission-station/";
  std::string_view path = url.path;
  if (!path.starts_with(base)) return false;
  std::string_view rest = path.substr(base.size());
  const size_t slash = rest.find('/');
  // Exactly one slash may remain, between kind and id: "mission/<id>" goes on, "mission" and
  // "mission/<id>/" do not.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return false;
  // Rebuilding the path from its pieces lets station_path apply the slug, kind and id rules here
  // too.
  auto expected = station_path(slug, rest.substr(0, slash), rest.substr(slash + 1));
  return expected && *expected == path;
}

bool is_workspace_path(std::string_view slug, std::string_view address) {
  auto url = parse_url(address);
  return url && is_workspace_path(slug, *url);
}

bool mission_station_path_ok(std::string_view slug, std::string_view address) {
  auto url = parse_url(address);
  return url && mission_station_path_ok(slug, *url);
}

bool satellite_path_ok(std::string_view slug, const Url& url) {
  if (!is_service_origin(url)) return false;
  // An invalid slug makes satellite_path answer none, which equals no path, so the result is
  // false.
  return url.path == satellite_path(slug, "display") || url.path == satellite_path(slug, "overlay");
}

bool satellite_path_ok(std::string_view slug, std::string_view address) {
  auto url = parse_url(address);
  return url && satellite_path_ok(slug, *url);
}

std::optional<std::string> address_path(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  return url->path;
}

bool validate_workspace_target(std::string_view slug, std::string_view target) {
  // A target starting with "//" names a host of its own when resolved, so it is refused before it
  // meets the base address.
  if (!target.starts_with('/') || target.starts_with("//")) return false;
  auto base = parse_url(config::service_origin());
  if (!base) return false;
  auto url = parse_url(target, *base);
  // The resolved address is tested, not the text given, so the origin and path rules apply to what
  // would really be opened.
  if (!url || !is_workspace_path(slug, *url)) return false;
  if (url->fragment) return false;
  if (!url->query) return true;
  const std::string& q = *url->query;
  // "case=" is 5 bytes and the UUID 36, hence 41. This page returns here, so the workspace queries
  // below never apply to it.
  if (slug == kPublicSlug && url->path == "/org/qdr-corp/kv-3")
    return q.size() == 41 && q.starts_with("case=") && is_uuid_text(std::string_view(q).substr(5));
  // Both accepted texts are 19 bytes long and belong to the "/app" page of "qdr-corp"; for other
  // slugs a query fails the target.
  return q.size() == 19 && (q == "workspace=mbt-radio" || q == "workspace=kora-vale") && slug == kPublicSlug &&
         url->path == "/org/" + std::string(slug) + "/app";
}

// A label without a slug fails as "Workspace required" before the address matters; an absent or
// unparsable address is "Workspace unavailable", and a readable but wrong page is "Workspace
// required" again.
Result<std::string> calling_workspace_slug(std::string_view label, const std::optional<std::string>& page_url) {
  auto slug = workspace_slug_of_label(label);
  if (!slug) return caller_failure(kWorkspaceRequired);
  if (!page_url) return caller_failure(kWorkspaceUnavailable);
  auto url = parse_url(*page_url);
  if (!url) return caller_failure(kWorkspaceUnavailable);
  if (!is_service_origin(*url)) return caller_failure(kWorkspaceRequired);

  const std::string& path = url->path;
  bool ok = false;
  // The row cannot be null here, since the label has already given a slug.
  switch (window_kind_of(label)->kind) {
    case WindowKind::RadioDisplay: ok = path == satellite_path(*slug, "display"); break;
    case WindowKind::RadioOverlay: ok = path == satellite_path(*slug, "overlay"); break;
    case WindowKind::GameOverlay: ok = path == game_overlay_path(*slug); break;
    case WindowKind::Station: ok = mission_station_path_ok(*slug, *url); break;
    case WindowKind::Workspace:
      // Narrower than is_workspace_path: a workspace window showing its "/app" page may be open,
      // yet gets no slug as a caller.
      ok = path == "/org/" + std::string(*slug) + "/kv-3" || (*slug == kPublicSlug && path == "/org/qdr-corp/distress");
      break;
    case WindowKind::PrivateSheet: break;  // not workspace-bound: no slug above
  }
  if (!ok) return caller_failure(kWorkspaceRequired);
  return std::string(*slug);
}

Result<std::string> calling_workspace_slug(host::Window& window) {
  // Tested before the address is read, so a label without a slug gets its answer without asking
  // the window.
  if (!workspace_slug_of_label(window.label())) return caller_failure(kWorkspaceRequired);
  auto url = window.url();
  return calling_workspace_slug(window.label(), url ? std::optional<std::string>(*url) : std::nullopt);
}

Result<std::string> calling_workspace_slug(host::App& app, const Call& call) {
  // Tested before the lookup, so an unfit label reads as "Workspace required" even when its window
  // is gone; a fit label with no window reads as "Workspace unavailable".
  if (!workspace_slug_of_label(call.window_label)) return caller_failure(kWorkspaceRequired);
  auto window = app.get_window(call.window_label);
  if (!window) return caller_failure(kWorkspaceUnavailable);
  return calling_workspace_slug(*window);
}

Result<host::WindowPtr> calling_window(host::App& app, const Call& call) {
  auto window = app.get_window(call.window_label);
  if (!window) return fail("The calling window is no longer open.");
  return window;
}

Result<std::string> calling_radio_page(host::App& app, const Call& call) {
  auto window = calling_window(app, call);
  if (!window) return window.failure();
  auto slug = calling_workspace_slug(**window);
  if (!slug) return slug.failure();
  // The slug check accepts other pages as well, such as the radio display or the distress page, so
  // the address is read again and held to the "kv-3" path of a Workspace window.
  auto address = (*window)->url();
  if (!address) return fail("Radio unavailable.");
  auto path = address_path(*address);
  if (!is_kind(call.window_label, WindowKind::Workspace) || !path || *path != "/org/" + *slug + "/kv-3")
    return fail(std::string(kOpenRadio));
  return slug;
}

bool is_private_radio_page(const Url& url) {
  // Parsed once and kept; if it did not parse, no page would pass.
  static const std::optional<Url> local = parse_url(std::string(host::kLocalOrigin) + "/");
  return local && url.scheme == local->scheme && url.host == local->host && !url.port && url.username.empty() &&
         url.password.empty() && url.path == kPrivateRadioPagePath && !url.query && !url.fragment;
}

Result<std::string> require_private_radio_sheet(std::string_view label, const std::optional<std::string>& page_url) {
  // A sheet's label is its own prefix followed by the label of the window it belongs to, so the
  // slug is read from that inner label. The local page address carries no slug that could be
  // compared.
  auto opener = label_rest(label, WindowKind::PrivateSheet);
  auto slug = opener ? workspace_slug_of_label(*opener) : std::nullopt;
  if (!slug || !page_url) return fail(std::string(kNotASheet));
  auto url = parse_url(*page_url);
  if (!url || !is_private_radio_page(*url)) return fail(std::string(kNotASheet));
  return std::string(*slug);
}

Result<std::string> require_private_radio_sheet(host::App& app, const Call& call) {
  auto window = app.get_window(call.window_label);
  if (!window) return fail(std::string(kNotASheet));
  auto url = window->url();
  return require_private_radio_sheet(call.window_label, url ? std::optional<std::string>(*url) : std::nullopt);
}

// Checks that need no window object return inside the switch; the three that break out share the
// window lookup below it.
Status run_caller_check(CallerCheck check, host::App& app, Call& call) {
  using C = CallerCheck;
  // Stores the slug on success and leaves call.slug untouched on failure.
  auto keep_slug = [&](Result<std::string> slug) -> Status {
    if (!slug) return slug.failure();
    call.slug = std::move(*slug);
    return {};
  };
  switch (check) {
    case C::None: return {};
    case C::Workspace: return keep_slug(calling_workspace_slug(app, call));
    case C::Controls:
      // Decided by the label alone, without looking the window up.
      if (call.window_label != kControlsLabel) return fail(std::string(kSoftwareUpdateOnly));
      return {};
    case C::RadioPage: return keep_slug(calling_radio_page(app, call));
    case C::PrivateRadioSheet: return keep_slug(require_private_radio_sheet(app, call));
    case C::Overlay:
    case C::OverlayWindow: {
      // The slug comes first, so a window outside any workspace hears "Workspace required", while
      // a valid workspace window of another kind is told to open MARKSPIRE.
      if (auto slug = keep_slug(calling_workspace_slug(app, call)); !slug) return slug;
      if (!is_kind(call.window_label, WindowKind::GameOverlay)) return fail(std::string(kOpenOverlayFirst));
      if (check == C::Overlay) return {};
      auto window = calling_window(app, call);
      if (!window) return window.failure();
      call.window = *window;
      return {};
    }
    case C::WorkspaceWindow:
    case C::ControlsWindow:
    case C::ControlsOrWorkspace: break;
  }
  auto window = calling_window(app, call);
  if (!window) return window.failure();
  // Set before the remaining tests, so call.window can be filled although the check then fails;
  // rely on it after success.
  call.window = *window;
  const bool from_controls = (*window)->label() == kControlsLabel;
  if (check == C::ControlsWindow) return from_controls ? Status{} : fail(std::string(kSoftwareUpdateOnly));
  // The controls window passes here without a slug, so a command using this check must cope with
  // call.slug not being set by it.
  if (check == C::ControlsOrWorkspace && from_controls) return {};
  // Judges the very window stored in the call instead of looking the label up a second time.
  return keep_slug(calling_workspace_slug(**window));
}

}  // namespace kv3::lib
