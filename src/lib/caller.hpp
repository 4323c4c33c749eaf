#pragma once
// Which workspace is calling: labels, slugs, the page paths of each window kind
// and the caller check.
#include <optional>
#include <string>
#include <string_view>

#include "kv3/base/url.hpp"
#include "lib/command.hpp"
#include "lib/controls.hpp"

namespace kv3::lib {

inline constexpr std::string_view kWorkspaceRequired = "Workspace required";
inline constexpr std::string_view kOpenRadio = "Open the KV-3 radio to read your location.";
inline constexpr std::string_view kWorkspaceUnavailable = "Workspace unavailable";
inline constexpr std::string_view kOpenOverlayFirst = "Open MARKSPIRE first.";
inline constexpr std::string_view kNotASheet = "Open Private Radio from the KV-3 console.";
inline constexpr std::string_view kPrivateRadioPagePath = "/private-radio.html";

// 2 to 64 bytes of a-z, 0-9 and "-", starting with a letter, not ending with "-".
bool is_valid_slug(std::string_view text);
// The slug of a label whose window kind is workspace-bound (stations: slug,
// "__", kind, "__", UUID); a view into `label`.
std::optional<std::string_view> workspace_slug_of_label(std::string_view label);

// The game overlay page of the slug ("/game-overlay" for the site-root slug).
std::string game_overlay_path(std::string_view slug);
// The radio page path for mode "display" or "overlay".
std::optional<std::string> satellite_path(std::string_view slug, std::string_view mode);
// The mission-station page path; kind is "mission", "opord" or "briefing", id a
// 36-character UUID used as written.
std::optional<std::string> station_path(std::string_view slug, std::string_view kind, std::string_view id);

// https, exactly the service host, port 443 (written or not), no user info.
bool is_service_origin(const Url& url);
bool is_service_origin(std::string_view address);
bool is_workspace_path(std::string_view slug, const Url& url);
bool mission_station_path_ok(std::string_view slug, const Url& url);
bool satellite_path_ok(std::string_view slug, const Url& url);
// The same tests on a page address text (false when it does not parse).
bool is_workspace_path(std::string_view slug, std::string_view address);
bool mission_station_path_ok(std::string_view slug, std::string_view address);
// The address is the radio display or radio overlay page of the slug.
bool satellite_path_ok(std::string_view slug, std::string_view address);
// The path of a page address (no query or fragment), or none when it does not parse.
std::optional<std::string> address_path(std::string_view address);
// A target a sign-in may open as a workspace page of the slug (path with an
// optional query).
bool validate_workspace_target(std::string_view slug, std::string_view target);

// The slug of the calling window while its page is that window's own page on
// the service origin; otherwise "Workspace required" (or "Workspace
// unavailable" when the page address cannot be read).
Result<std::string> calling_workspace_slug(host::Window& window);
// The same decision from a label and a page address (nullopt: unreadable).
Result<std::string> calling_workspace_slug(std::string_view label, const std::optional<std::string>& page_url);
// The same for the window that sent `call` (looked up by label; its current
// page address is read from the host).
Result<std::string> calling_workspace_slug(host::App& app, const Call& call);

// The calling window of a command, or the host's text when it is gone.
Result<host::WindowPtr> calling_window(host::App& app, const Call& call);

// The calling workspace window while it shows its workspace's radio page
// ("/org/<slug>/kv-3"); its slug.
Result<std::string> calling_radio_page(host::App& app, const Call& call);

// The program's own Private Radio page: the local-page origin as the host
// serves it, no port or user info, exactly its path, no query or fragment
// (an empty one counts as present).
bool is_private_radio_page(const Url& url);
// The slug of the sheet's workspace when the window is a Private Radio sheet
// showing its page; otherwise "Open Private Radio from the KV-3 console.".
Result<std::string> require_private_radio_sheet(std::string_view label, const std::optional<std::string>& page_url);
Result<std::string> require_private_radio_sheet(host::App& app, const Call& call);

// Runs `check` on the caller; on success `call` carries the slug and the
// window the check found. The failure is the check's own message.
Status run_caller_check(CallerCheck check, host::App& app, Call& call);

}  // namespace kv3::lib
