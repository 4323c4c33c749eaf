/*
 * Sorts window labels into kinds by their prefix and serves one constant table of titles,
 * behaviour and builder settings. A lookup scans the table in order and stops at the first row
 * whose prefix starts the label; the yes-or-no questions then read a field of that row. The label
 * builders go the other way and take their prefix from the same table, so building and looking up
 * agree as long as no prefix is the start of another. The table never changes, so pointers and
 * references to its rows stay valid while the program runs.
 */
#include "lib/window_kinds.hpp"

#include "config/window_labels.hpp"

namespace kv3::lib {
namespace {

constexpr host::Rgba kOpaque{10, 16, 25, 255};
// Alpha 0, for the rows with `transparent` set, so that nothing is painted behind the page.
constexpr host::Rgba kClear{0, 0, 0, 0};

// The close rule matches the radio family by this prefix alone.
constexpr std::string_view kRadioFamilyPrefix = "radio-";

using K = WindowKind;

// Stations take the workspace window's settings. The sheet is a local page the
// builder does not make: its title is whole, and its sizes are its own (the
// sheet's spec shrinks the inner size to fit its opener's monitor).
constexpr WindowKindRow kRows[] = {
    {.kind = K::Workspace, .label_prefix = config::kWorkspaceLabelPrefix, .window_title = "", .list_title = "",
     .workspace_bound = true, .asks_before_close = true, .stays_on_top = false, .on_display = false,
     .inner = {1040, 900}, .min_inner = {360, 500}, .decorations = true, .transparent = false,
     .always_on_top = false, .shadow = true, .in_taskbar = true, .focus = true, .background = kOpaque,
     .keeps_menu = true},
    {.kind = K::Station, .label_prefix = config::kStationLabelPrefix, .window_title = "", .list_title = "My Station \u00b7 ",
     .workspace_bound = true, .asks_before_close = true, .stays_on_top = false, .on_display = true,
     .inner = {1040, 900}, .min_inner = {360, 500}, .decorations = true, .transparent = false,
     .always_on_top = false, .shadow = true, .in_taskbar = true, .focus = true, .background = kOpaque,
     .keeps_menu = true},
    {.kind = K::RadioDisplay, .label_prefix = config::kRadioDisplayLabelPrefix, .window_title = "Radio \u00b7 ",
     .list_title = "Radio display \u00b7 ",
     .workspace_bound = true, .asks_before_close = false, .stays_on_top = false, .on_display = true,
     .inner = {1040, 900}, .min_inner = {360, 500}, .decorations = true, .transparent = false,
     .always_on_top = false, .shadow = true, .in_taskbar = true, .focus = true, .background = kOpaque,
     .keeps_menu = true},
    {.kind = K::RadioOverlay, .label_prefix = config::kRadioOverlayLabelPrefix, .window_title = "Radio overlay \u00b7 ",
     .list_title = "Radio overlay \u00b7 ",
     .workspace_bound = true, .asks_before_close = false, .stays_on_top = true, .on_display = false,
     .inner = {360, 340}, .min_inner = {320, 280}, .decorations = false, .transparent = true,
     .always_on_top = true, .shadow = false, .in_taskbar = true, .focus = true, .background = kClear,
     .keeps_menu = false},
    {.kind = K::GameOverlay, .label_prefix = config::kGameOverlayLabelPrefix, .window_title = "Game overlay \u00b7 ",
     .list_title = "Game overlay \u00b7 ",
     .workspace_bound = true, .asks_before_close = false, .stays_on_top = true, .on_display = false,
     .inner = {760, 500}, .min_inner = {280, 90}, .decorations = false, .transparent = true,
     .always_on_top = true, .shadow = false, .in_taskbar = false, .focus = false, .background = kClear,
     .keeps_menu = false},
    {.kind = K::PrivateSheet, .label_prefix = config::kPrivateSheetLabelPrefix, .window_title = "Private Radio \u00b7 KV-3",
     .list_title = "",
     .workspace_bound = false, .asks_before_close = true, .stays_on_top = false, .on_display = false,
     .inner = {580, 690}, .min_inner = {340, 360}, .decorations = true, .transparent = false,
     .always_on_top = false, .shadow = true, .in_taskbar = false, .focus = true, .background = {17, 28, 35, 255},
     .keeps_menu = false},
};

}  // namespace

std::span<const WindowKindRow> window_kinds() { return kRows; }

const WindowKindRow& window_kind_row(WindowKind kind) {
  // The enum value is matched against the `kind` field, not used as an index, so rows may be
  // reordered without breaking this lookup.
  for (const auto& row : kRows)
    if (row.kind == kind) return row;
  // Reached only for a kind without a row; the workspace row must stay first for this to match the
  // builder's default.
  return kRows[0];
}

const WindowKindRow* window_kind_of(std::string_view label) {
  for (const auto& row : kRows)
    if (label.starts_with(row.label_prefix)) return &row;
  // Callers must handle null: `built_kind_of` turns it into the workspace row, while `is_kind` and
  // the flag questions treat it as no kind.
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

// Labels nest here: `label_rest` with `PrivateSheet` gives back the opener's full label, which can
// itself be looked up.
std::string sheet_label(std::string_view opener_label) {
  return std::string(window_kind_row(K::PrivateSheet).label_prefix) + std::string(opener_label);
}

// The view returned points into the caller's `label` and must not outlive it. A label that is just
// the prefix gives an empty view, not nullopt.
std::optional<std::string_view> label_rest(std::string_view label, WindowKind kind) {
  if (!is_kind(label, kind)) return std::nullopt;
  return label.substr(window_kind_row(kind).label_prefix.size());
}

bool asks_before_close(std::string_view label) {
  // Tested before the table, so a "radio-x" label closes at once even if no row matches it. Any
  // other label without a row is asked.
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
