#include "shell/failure_watcher.hpp"

#include "lib/controls.hpp"
#include "lib/host_state.hpp"

namespace kv3::lib {

Status watch_webview_failures(host::App& app, host::Window& window, const std::string& label) {
  return window.on_process_failure(
      [&app, label](host::ProcessFailureKind kind) { on_webview_process_failed(app, label, kind); });
}

void on_webview_process_failed(host::App& app, const std::string& label, host::ProcessFailureKind kind) {
  // Recorded before anything that may fail, so recovery stays possible.
  app.state<HostState>().failed_labels.with([&](auto& labels) { labels.insert(label); });
  (void)emit_json_to_controls(app, kWorkspaceFailedEvent, {{"label", label}, {"kind", static_cast<int>(kind)}});
  auto controls = app.get_window(std::string(kControlsLabel));
  if (!controls) return;
  // Below the window whose page ended, so that its error page and Retry stay
  // in sight; the keyboard stays wherever it is. A page that stopped
  // answering is still there, with no error page to keep in sight (a busy
  // machine may only have been slow): `controls` is shown where it stands,
  // so a `controls` the user brought in front stays in front.
  const bool page_replaced = kind != host::ProcessFailureKind::RenderProcessUnresponsive;
  auto failed = label == kControlsLabel || !page_replaced ? nullptr : app.get_window(label);
  (void)(failed ? controls->show_below(*failed) : controls->show());
}

}  // namespace kv3::lib
