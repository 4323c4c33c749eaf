#pragma once
// markspire.json (the overlay's shortcut, display and screen-watch settings)
// and the overlay shortcut: its text rules, its registration with the
// global-shortcut facility and the polling thread's copy of it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game_view/state.hpp"
#include "host/app.hpp"

namespace kv3::game_view {

inline constexpr std::string_view kDefaultShortcut = "Ctrl+Alt+I";
inline constexpr size_t kSettingsMaxBytes = 4096;
inline constexpr size_t kShortcutMaxBytes = 40;
inline constexpr std::string_view kSettingsNotSaved = "MARKSPIRE settings can\u2019t be saved on this computer.";
inline constexpr std::string_view kShortcutUnavailable = "The MARKSPIRE shortcut is unavailable.";
inline constexpr std::string_view kShortcutPartsMessage =
    "Use one or two modifier keys and a letter, number or function key.";

struct Settings {
  std::optional<std::string> shortcut;
  std::optional<std::string> display;  // overlay display id
  std::optional<bool> screen_watch;
  bool operator==(const Settings&) const = default;
};

// <local data>/markspire.json, or none when the folder is not known.
std::optional<std::filesystem::path> overlay_settings_path(host::App& app);
// Never fails: anything unreadable, too large or not a valid document reads as all absent.
Settings parse_overlay_settings(std::string_view bytes);
Settings load_overlay_settings(host::App& app);
// The file's pretty form (no newline at the end).
std::string overlay_settings_text(const Settings& settings);
Status save_overlay_settings(host::App& app, const Settings& settings);

struct OverlayShortcut {
  std::string canonical;  // e.g. "Ctrl+Alt+I"
  bool ctrl = false, alt = false, shift = false;
  std::string key;  // "A"-"Z", "0"-"9", "F1"-"F12"
  bool operator==(const OverlayShortcut&) const = default;
};

Result<OverlayShortcut> parse_overlay_shortcut(std::string_view text);
// The stored shortcut when it passes the parser, else the default.
OverlayShortcut current_overlay_shortcut(host::App& app);
// What the global-shortcut facility takes: "KeyI", "Digit9", "F9".
host::Shortcut host_shortcut(const OverlayShortcut& shortcut);
// The polling copy of a canonical text; none when its key is not one the parser allows.
std::optional<PollKeys> poll_keys_of(std::string_view canonical);
// "Ctrl+Alt+I" written "Ctrl + Alt + I" for messages.
std::string spaced_shortcut(std::string_view canonical);

// Registers the shortcut unless it is the one registered already; with `save`
// stores it in markspire.json first. A registration the desktop refuses is no
// failure: it sets `conflict`, and the polling thread still sees the keys.
Status register_overlay_shortcut(host::App& app, const OverlayShortcut& shortcut, bool save);

}  // namespace kv3::game_view
