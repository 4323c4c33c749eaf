#pragma once
// The setup step of start-up, and the program's one global-shortcut handler.
#include "host/app.hpp"

namespace kv3::lib {

// Runs once on the main thread when the loop is ready and `controls` exists:
// global shortcuts, the rendering preference, the menu, deep links, the
// public workspace window, the failure watcher on `controls`. A failure is
// fatal for the caller.
Status setup_app(host::App& app);

// Toggles the overlay lock when the pressed shortcut is the overlay's.
void on_global_shortcut(host::App& app, const host::Shortcut& shortcut, host::ShortcutState state);

}  // namespace kv3::lib
