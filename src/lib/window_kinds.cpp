#include "lib/window_kinds.hpp"

namespace kv3::lib {
namespace {

constexpr host::Rgba kOpaque{10, 16, 25, 255};
constexpr host::Rgba kClear{0, 0, 0, 0};

// The close rule matches the radio family by this prefix alone.
constexpr std::string_view kRadioFamilyPrefix = "radio-";

using K = WindowKind;

// Per kind: prefix, window title, list title, workspace-bound, asks before
// close, stays on top, on a display; then inner and minimum size, decorations,
// transparency, on top, shadow, taskbar, focus when created, background, menu.
// Stations take the workspace window's settings. The sheet is a local page the
// builder does not make: its title is whole and its sizes are the workspace's.
constexpr WindowKindRow kRows[] = {
    {K::Workspace, "workspace-", "", "", true, true, false, false,
     {1040, 900}, {360, 500}, true, false, false, true, true, true, kOpaque, true},
    {K::Station, "station-", "", "My Station \u00b7 ", true, true, false, true,
     {1040, 900}, {360, 500}, true, false, false, true, true, true, kOpaque, true},
    {K::RadioDisplay, "radio-display-", "Radio \u00b7 ", "Radio display \u00b7 ", true, false, false, true,
     {1040, 900}, {360, 500}, true, false, false, true, true, true, kOpaque, true},
    {K::RadioOverlay, "radio-overlay-", "Radio overlay \u00b7 ", "Radio overlay \u00b7 ", true, false, true, false,
     {360, 340}, {320, 280}, false, true, true, false, true, true, kClear, false},
    {K::GameOverlay, "game-overlay-", "Game overlay \u00b7 ", "Game overlay \u00b7 ", true, false, true, false,
     {760, 500}, {280, 90}, false, true, true, false, false, false, kClear, false},
    {K::PrivateSheet, "kv3-private-sheet-", "Private Radio \u00b7 KV-3", "", false, true, false, false,
     {580, 690}, {340, 360}, true, false, false, true, false, true, {17, 28, 35, 255}, false},
};

}  // namespace

std::span<const WindowKindRow> window_kinds() { return kRows; }

const WindowKindRow& window_kind_row(WindowKind kind) {
  for (const auto& row : kRows)
    if (row.kind == kind) return row;
  return kRows[0];
}

const WindowKindRow* window_kind_of(std::string_view label) {
  for (const auto& row : kRows)
    if (label.starts_with(row.label_prefix)) return &row;
  return nullptr;
}

const WindowKindRow& built_kind_of(std::string_view label) {
  const WindowKindRow* row = window_kind_of(label);
  return row ? *row : window_kind_row(K::Workspace);
}

bool is_kind(std::string_view label, WindowKind kind) {
  const WindowKindRow* row = window_kind_of(label);
  return row && row->kind == kind;
}

std::string workspace_label(std::string_view slug) {
  return std::string(window_kind_row(K::Workspace).label_prefix) + std::string(slug);
}

std::string game_overlay_label(std::string_view slug) {
  return std::string(window_kind_row(K::GameOverlay).label_prefix) + std::string(slug);
}

std::string radio_display_label(std::string_view slug) {
  return std::string(window_kind_row(K::RadioDisplay).label_prefix) + std::string(slug);
}

std::string station_label(std::string_view slug, std::string_view kind, std::string_view id) {
  return std::string(window_kind_row(K::Station).label_prefix) + std::string(slug) + "__" + std::string(kind) + "__" +
         std::string(id);
}

std::string sheet_label(std::string_view opener_label) {
  return std::string(window_kind_row(K::PrivateSheet).label_prefix) + std::string(opener_label);
}

std::optional<std::string_view> label_rest(std::string_view label, WindowKind kind) {
  if (!is_kind(label, kind)) return std::nullopt;
  return label.substr(window_kind_row(kind).label_prefix.size());
}

bool asks_before_close(std::string_view label) {
  if (label.starts_with(kRadioFamilyPrefix)) return false;
  const WindowKindRow* row = window_kind_of(label);
  return !row || row->asks_before_close;
}

bool is_display_window(std::string_view label) {
  const WindowKindRow* row = window_kind_of(label);
  return row && row->on_display;
}

bool stays_on_top(std::string_view label) {
  const WindowKindRow* row = window_kind_of(label);
  return row && row->stays_on_top;
}

}  // namespace kv3::lib
