#pragma once
// The one place that creates windows showing service pages: workspace, game
// overlay, radio display, radio overlay and mission-station windows.
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "lib/open_window.hpp"  // kNotOpenedMessage

namespace kv3::lib {

inline constexpr std::string_view kBuildBlockedMessage =
    "Finish the open restart or quit request before opening another workspace.";
inline constexpr std::string_view kInvalidAddressMessage = "Invalid organization address";
inline constexpr std::string_view kStorageUnavailableMessage = "Workspace storage unavailable";
inline constexpr std::string_view kRecoveryNotAttachedMessage = "Workspace recovery could not be attached.";

// "KV-3 — " and the group name: "Public radio" for qdr-corp, "QDR Group" for
// qdr, else the slug.
std::string workspace_window_title(std::string_view slug);

// The window settings of one build: title, sizes, flags and colours from the
// label's row of the window-kinds table (unknown labels build as workspaces),
// the data folder, the rendering mode and the two injected scripts (the
// downloads guard, then the page bridge). Handlers are not set here.
host::WindowSpec workspace_window_spec(std::string_view slug, std::string_view label, const std::string& url,
                                       const std::filesystem::path& data_folder, bool gpu_active);

// <local data>/workspaces/<slug>; fails for a slug that is not a valid slug
// (it must never become a path of its own).
Result<std::filesystem::path> workspace_data_folder(host::App& app, std::string_view slug);

// Shows and focuses the window of `label`, or builds it at the service origin
// followed by `path` as `options` ask. Blocks until done: call it from a task
// (or the main thread). The failure is one of the messages above. Modules
// reach it through `open_workspace_window` (the shell installs it in the host
// state).
Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path, const NewWindowOptions& options = {});

// A page asked for a new window: none is created; external web addresses go
// to the system browser.
void on_new_window_request(host::App& app, const std::string& address);

}  // namespace kv3::lib
