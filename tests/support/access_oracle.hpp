#pragma once
// Who may call what, written out as literal data, independent of the code that
// resolves the access tables: the unit tests and the fuzz target compare the
// access check with it.
#include <string_view>

namespace kv3::oracle {

// The windows commands are granted to: `controls`; the workspace group (a
// window kind whose pages call the service's commands joins it here); the
// Private Radio sheet.
inline constexpr std::string_view kControlsLabel = "controls";
inline constexpr std::string_view kWorkspaceGroupPrefixes[] = {"game-overlay-", "radio-display-", "workspace-"};
inline constexpr std::string_view kSheetPrefix = "kv3-private-sheet-";

struct OwnGrant {
  std::string_view command;
  bool controls;         // window "controls", local page
  bool workspace_group;  // a label starting with a prefix of kWorkspaceGroupPrefixes: local page or service origin
  bool sheet;            // a label starting with kSheetPrefix, local page
};

inline constexpr OwnGrant kOwnGrants[] = {
    {"acknowledge_restart", false, true, false},     {"broadcast_audio_owner", false, true, false},
    {"cancel_zadider_sign_in", false, true, false},  {"cancel_restart", true, false, false},
    {"close_private_radio", false, false, true},     {"focus_workspace", true, false, false},
    {"forget_zadider_session", false, true, false},  {"game_overlay_action", false, true, false},
    {"game_overlay_display", false, true, false},    {"game_overlay_displays", false, true, false},
    {"game_overlay_shortcut", false, true, false},   {"get_installation", true, false, false},
    {"get_rendering_preferences", false, true, false}, {"get_workspaces", true, false, false},
    {"open_downloads", true, false, false},          {"open_game_overlay", false, true, false},
    {"open_private_radio", false, true, false},      {"open_radio_view", false, true, false},
    {"open_workspace", true, false, false},          {"prepare_restart", true, false, false},
    {"private_radio", false, false, true},           {"radio_location_connect", false, true, false},
    {"radio_location_status", false, true, false},   {"radio_view_action", false, true, false},
    {"recover_workspace", true, false, false},       {"restart_for_rendering", false, true, false},
    {"resume_zadider_session", false, true, false},  {"second_screen_action", false, true, false},
    {"second_screen_displays", false, true, false},  {"set_gpu_acceleration", false, true, false},
    {"show_controls", true, true, false},            {"voice_control", false, true, false},
    {"voice_join", false, true, false},              {"voice_leave", false, true, false},
    {"voice_status", false, true, false},            {"voice_update_scope", false, true, false},
};

// Own commands admitted nowhere.
inline constexpr std::string_view kRefusedEverywhere[] = {
    "companion_host", "companion_pair", "companion_route", "companion_status", "companion_stop",
    "game_change", "game_connect", "game_overlay_screen_watch", "game_read_screen", "game_session_logs",
    "game_status", "game_watch_screen", "open_mission_station", "save_workspace_file", "set_startup_fullscreen",
};

// The host's commands: "controls" with its local page only.
inline constexpr std::string_view kHostCommands[] = {
    "app.version", "app.name", "app.identifier", "app.bundle_type", "app.host_version", "app.register_listener",
    "app.remove_listener", "app.supports_multiple_windows", "event.listen", "event.unlisten", "event.emit",
    "event.emit_to", "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size", "menu.new",
    "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items", "menu.get",
    "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_windows_menu_for_macos", "menu.set_as_help_menu_for_macos", "menu.text", "menu.set_text",
    "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator", "menu.is_checked", "menu.set_checked",
    "menu.set_icon", "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname",
    "path.extname", "path.basename", "path.is_absolute", "resources.close", "tray.new", "tray.get_by_id",
    "tray.remove_by_id", "tray.set_icon", "tray.set_menu", "tray.set_tooltip", "tray.set_title", "tray.set_visible",
    "tray.set_temp_dir_path", "tray.set_icon_as_template", "tray.set_icon_with_template_flag",
    "tray.set_show_menu_on_left_click", "webview.all", "webview.position", "webview.size", "webview.toggle_devtools",
    "window.all", "window.scale_factor", "window.inner_position", "window.outer_position", "window.inner_size",
    "window.outer_size", "window.is_fullscreen", "window.is_minimized", "window.is_maximized", "window.is_focused",
    "window.is_decorated", "window.is_resizable", "window.is_maximizable", "window.is_minimizable",
    "window.is_closable", "window.is_visible", "window.is_enabled", "window.is_always_on_top", "window.title",
    "window.theme", "window.current_monitor", "window.primary_monitor", "window.monitor_from_point",
    "window.available_monitors", "window.cursor_position", "window.activity_name", "window.scene_identifier",
    "window.toggle_maximize", "updater.check", "updater.download", "updater.install", "process.restart",
};

inline bool in_workspace_group(std::string_view label) {
  for (auto prefix : kWorkspaceGroupPrefixes)
    if (label.starts_with(prefix)) return true;
  return false;
}

// The expected decision. `on_service_origin` says whether a remote page is on
// the service origin (https, the service host, port 443).
inline bool admits(std::string_view command, std::string_view label, bool local, bool on_service_origin) {
  for (auto host_command : kHostCommands)
    if (host_command == command) return local && label == kControlsLabel;
  for (const auto& g : kOwnGrants) {
    if (g.command != command) continue;
    if (g.controls && local && label == kControlsLabel) return true;
    if (g.workspace_group && in_workspace_group(label) && (local || on_service_origin)) return true;
    if (g.sheet && local && label.starts_with(kSheetPrefix)) return true;
    return false;
  }
  return false;
}

}  // namespace kv3::oracle
