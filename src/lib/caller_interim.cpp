// INTERIM until the caller-check module lands (naive address split, service origin only).
#include "lib/caller_interim.hpp"

#include "kv3/base/uuid.hpp"
#include "product.hpp"

namespace kv3::lib::interim {
namespace {
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
std::optional<std::string> service_path(std::string_view address) {
  std::string origin = config::service_origin();
  if (!starts(address, origin)) return std::nullopt;
  auto rest = address.substr(origin.size());
  if (starts(rest, ":443")) rest = rest.substr(4);
  if (rest.empty()) return std::string("/");
  if (rest[0] != '/') return std::nullopt;
  auto end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}
std::string prefix(std::string_view slug) { return slug == "qdr" ? "" : "/org/" + std::string(slug); }
}  // namespace

bool is_valid_slug(std::string_view t) {
  if (t.size() < 2 || t.size() > 64 || !(t[0] >= 'a' && t[0] <= 'z') || t.back() == '-') return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<std::string_view> workspace_slug_of_label(std::string_view label) {
  for (std::string_view p : {"game-overlay-", "workspace-", "radio-display-", "radio-overlay-"})
    if (starts(label, p)) {
      auto s = label.substr(p.size());
      return is_valid_slug(s) ? std::optional(s) : std::nullopt;
    }
  if (starts(label, "station-")) {
    auto rest = label.substr(8);
    auto a = rest.find("__");
    if (a == std::string_view::npos) return std::nullopt;
    auto b = rest.find("__", a + 2);
    if (b == std::string_view::npos || rest.find("__", b + 2) != std::string_view::npos) return std::nullopt;
    auto slug = rest.substr(0, a);
    if (!station_path(slug, rest.substr(a + 2, b - a - 2), rest.substr(b + 2))) return std::nullopt;
    return slug;
  }
  return std::nullopt;
}

std::optional<std::string> station_path(std::string_view slug, std::string_view kind, std::string_view id) {
  if (!is_valid_slug(slug) || !(kind == "mission" || kind == "opord" || kind == "briefing") || !is_uuid_text(id))
    return std::nullopt;
  return prefix(slug) + "/mission-station/" + std::string(kind) + "/" + std::string(id);
}

std::optional<std::string> satellite_path(std::string_view slug, std::string_view mode) {
  if (!is_valid_slug(slug) || !(mode == "display" || mode == "overlay")) return std::nullopt;
  return prefix(slug) + "/radio/" + std::string(mode);
}

bool is_workspace_path(std::string_view slug, std::string_view address) {
  auto p = service_path(address);
  if (!p) return false;
  std::string s(slug);
  if (*p == "/org/" + s + "/kv-3") return true;
  if (s == "qdr-corp" && *p == "/org/qdr-corp/distress") return true;
  if (s == "qdr") return *p == "/app" || *p == "/distress" || *p == "/admin/organizations";
  return *p == "/org/" + s + "/app";
}

bool mission_station_path_ok(std::string_view slug, std::string_view address) {
  auto p = service_path(address);
  if (!p) return false;
  std::string base = prefix(slug) + "/mission-station/";
  if (!starts(*p, base)) return false;
  auto rest = p->substr(base.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return false;
  auto sp = station_path(slug, rest.substr(0, slash), rest.substr(slash + 1));
  return sp && *sp == *p;
}

bool satellite_path_ok(std::string_view slug, std::string_view address) {
  auto p = service_path(address);
  if (!p) return false;
  return *p == satellite_path(slug, "display") || *p == satellite_path(slug, "overlay");
}

std::string workspace_window_title(std::string_view slug) {
  std::string group = slug == "qdr-corp" ? "Public radio" : slug == "qdr" ? "QDR Group" : std::string(slug);
  return "KV-3 \u2014 " + group;
}

Result<std::string> calling_workspace_slug(host::Window& window) {
  auto label = window.label();
  auto slug = workspace_slug_of_label(label);
  if (!slug) return fail("Workspace required");
  auto url = window.url();
  if (!url) return fail("Workspace unavailable");
  auto p = service_path(*url);
  if (!p) return fail("Workspace required");
  std::string s(*slug);
  bool ok = false;
  if (starts(label, "radio-display-")) ok = *p == satellite_path(s, "display");
  else if (starts(label, "radio-overlay-")) ok = *p == satellite_path(s, "overlay");
  else if (starts(label, "game-overlay-")) ok = *p == prefix(s) + "/game-overlay";
  else if (starts(label, "station-")) ok = mission_station_path_ok(s, *url);
  else ok = *p == "/org/" + s + "/kv-3" || (s == "qdr-corp" && *p == "/org/qdr-corp/distress");
  if (!ok) return fail("Workspace required");
  return s;
}

Result<std::string> calling_workspace_slug(host::App& app, const Call& call) {
  auto w = app.get_window(call.window_label);
  if (!w) return fail("Workspace unavailable");
  return calling_workspace_slug(*w);
}

}  // namespace kv3::lib::interim

#include "lib/host_state.hpp"
#include "lib/window_events.hpp"

namespace kv3::lib::interim {

std::optional<std::string> address_path(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = address.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string("/");
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path) {
  (void)slug;
  if (auto w = app.get_window(label)) {
    (void)w->show();
    (void)w->set_focus();
    return {};
  }
  bool blocked = app.state<HostState>().open_request.with(
      [](std::optional<PrepareRequest>& r) { return r && !r->target_label; });
  if (blocked) return fail("Finish the open restart or quit request before opening another workspace.");
  auto w = app.build_window({.label = label, .url = config::service_origin() + path});
  if (!w) return fail("The workspace could not be opened.");
  attach_window_events(app, **w);
  return {};
}

}  // namespace kv3::lib::interim

namespace kv3::lib::interim {

void reveal_controls(host::App& app) {
  auto w = app.get_window(std::string(kControlsLabel));
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

Status emit_to_controls(host::App& app, const std::string& event) {
  return app.emit_to(std::string(kControlsLabel), event, nullptr);
}

}  // namespace kv3::lib::interim
