#pragma once
// The kinds of window the program opens, one row each: the label prefix that
// names the kind, its titles, how it behaves, and the settings the window
// builder gives it. Every question about a label is answered here.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/types.hpp"

namespace kv3::lib {

enum class WindowKind { Workspace, Station, RadioDisplay, RadioOverlay, GameOverlay, PrivateSheet };

struct WindowKindRow {
  WindowKind kind;
  std::string_view label_prefix;
  std::string_view window_title;  // in front of the workspace title in the title bar
  std::string_view list_title;    // in front of it in the workspace list
  bool workspace_bound;           // the rest of the label names a workspace slug
  bool asks_before_close;         // a close request asks the window's page first
  bool stays_on_top;              // put back on top when resized or focused
  bool on_display;                // a display window: kept in view, its placement recorded
  // What the window builder gives the kind.
  host::LogicalSize inner;
  host::LogicalSize min_inner;
  bool decorations;
  bool transparent;
  bool always_on_top;
  bool shadow;
  bool in_taskbar;
  bool focus;  // when created
  host::Rgba background;
  bool keeps_menu;
};

std::span<const WindowKindRow> window_kinds();
const WindowKindRow& window_kind_row(WindowKind kind);
// The row whose prefix starts the label (nothing for `controls` and unknown
// labels). The slug after the prefix is not checked here.
const WindowKindRow* window_kind_of(std::string_view label);
// The row the builder uses: unknown labels build as workspace windows.
const WindowKindRow& built_kind_of(std::string_view label);
bool is_kind(std::string_view label, WindowKind kind);

// Labels of each kind.
std::string workspace_label(std::string_view slug);
std::string game_overlay_label(std::string_view slug);
std::string radio_display_label(std::string_view slug);
std::string station_label(std::string_view slug, std::string_view kind, std::string_view id);
// A Private Radio sheet is labelled after the whole label of the window that opened it.
std::string sheet_label(std::string_view opener_label);
// What follows the kind's prefix (a sheet's opener label, a workspace
// window's slug as written); nothing when the label is not of that kind.
std::optional<std::string_view> label_rest(std::string_view label, WindowKind kind);

// Close requests of every "radio-" label close without asking, whatever
// follows the prefix; so do the kinds that do not ask.
bool asks_before_close(std::string_view label);
// Radio displays and stations: brought into view and their placement kept.
bool is_display_window(std::string_view label);
// The overlays: kept on top.
bool stays_on_top(std::string_view label);

}  // namespace kv3::lib
