#pragma once
// Opening, recovering and listing the windows that show service pages, and
// the start-up full screen of a workspace page.
#include <chrono>
#include <string>

#include "host/app.hpp"
#include "lib/command.hpp"

namespace kv3::lib {

inline constexpr int kMaxStationWindows = 8;
// A failed window being replaced is looked for at most this often, this far apart.
inline constexpr int kGoneLookups = 50;
inline constexpr std::chrono::milliseconds kGonePause{50};

// True once no window with the label exists; false when it is still there
// after the last look-up. Waits on the app's clock; never call it on the main thread.
bool wait_window_gone(host::App& app, const std::string& label);

// Commands (tasks).
Result<Reply> open_workspace(host::App& app, const Call& call);          // slug
Result<Reply> open_mission_station(host::App& app, const Call& call);    // kind, id
Result<Reply> recover_workspace(host::App& app, const Call& call);       // slug, label?
Result<Reply> get_workspaces(host::App& app, const Call& call);          // none
Result<Reply> set_startup_fullscreen(host::App& app, const Call& call);  // active

}  // namespace kv3::lib
