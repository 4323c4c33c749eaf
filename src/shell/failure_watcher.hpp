#pragma once
// Reports a failed web-view process: the window's label goes into
// HostState::failed_labels (so it can be recovered), `controls` hears
// "ulmix:workspace-failed" with {label, kind} and is shown without the
// keyboard: below the failed window when its page ended, where it stands
// when the page stopped answering.
#include <string>

#include "host/app.hpp"

namespace kv3::lib {

inline constexpr const char* kWorkspaceFailedEvent = "ulmix:workspace-failed";

// Attaches the watcher to `window` under `label`. Fails only when the host
// cannot attach it.
Status watch_webview_failures(host::App& app, host::Window& window, const std::string& label);

// What the watcher does when the web view of `label` failed with `kind`.
void on_webview_process_failed(host::App& app, const std::string& label, host::ProcessFailureKind kind);

}  // namespace kv3::lib
