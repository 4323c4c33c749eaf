#pragma once
// The application-wide window-event listener: it sees every window, `controls`
// included.
#include "host/app.hpp"

namespace kv3::lib {

// A destroyed workspace-bound window takes its Private Radio sheet with it
// (and a workspace window its pairing); `controls` hides instead of closing
// while a workspace-bound window is open; the last window gone ends the loop.
void on_webview_event(host::App& app, const host::WindowEvent& event);

}  // namespace kv3::lib
