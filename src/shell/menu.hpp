#pragma once
// The application menu: the product submenu, the standard editing items and
// the window items with "Bring second screens into view".
#include <string>
#include <vector>

#include "host/app.hpp"

namespace kv3::lib {

// Action names of the standard items. The host brings their labels and
// shortcuts and carries them out on the web view (editing) or window whose
// menu bar they sit in.
namespace predefined {
inline constexpr const char* kUndo = "undo";
inline constexpr const char* kRedo = "redo";
inline constexpr const char* kCut = "cut";
inline constexpr const char* kCopy = "copy";
inline constexpr const char* kPaste = "paste";
inline constexpr const char* kSelectAll = "select_all";
inline constexpr const char* kMinimize = "minimize";
inline constexpr const char* kMaximize = "maximize";
inline constexpr const char* kCloseWindow = "close_window";
}  // namespace predefined

std::vector<host::MenuItem> app_menu();
// Builds the menu and makes on_menu_event its handler; a failure is setup's.
Status install_app_menu(host::App& app);
void on_menu_event(host::App& app, const std::string& id);

// Moves every radio display and station window onto the primary monitor.
void recover_displays(host::App& app);

}  // namespace kv3::lib
