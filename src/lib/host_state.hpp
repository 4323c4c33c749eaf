#pragma once
// The host's shared state: the open quit/restart/close request, the labels
// whose close is approved, the labels of failed web views, and the full-screen
// state to restore, the windows' lines of calls taken in turn. Each field
// behind its own mutex.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"
#include "lib/in_turn.hpp"
#include "lib/open_window.hpp"

namespace kv3::lib {

enum class RequestKind { Quit, SoftwareUpdateRestart, RenderingRestart, Close };

// The one open quit, restart or close request. A close has a target and no
// flag; at most one of the flags is set.
struct PrepareRequest {
  std::string request_id;                   // UUID v4, lower-case
  std::optional<std::string> target_label;  // the closing window, for a close
  std::set<std::string> awaiting;           // asked windows not yet answered
  bool quit = false;
  bool rendering_restart = false;

  // Target first, then the rendering restart, then the quit.
  RequestKind kind() const {
    if (target_label) return RequestKind::Close;
    if (rendering_restart) return RequestKind::RenderingRestart;
    if (quit) return RequestKind::Quit;
    return RequestKind::SoftwareUpdateRestart;
  }
};

// Shows the window of `label`, or builds it at the service origin followed by
// `path` as `options` ask; blocks until done.
using WorkspaceWindowOpener = std::function<Status(host::App& app, const std::string& slug, const std::string& label,
                                                   const std::string& path, const NewWindowOptions& options)>;

// One thing a sign-in or sign-out ends before it touches a workspace's
// credential (the workspace's pairing, its radio), named for the observer.
struct WorkspaceLinkStep {
  std::string_view name;
  void (*run)(host::App& app, const std::string& slug);
};
using WorkspaceLinksObserver = std::function<void(std::string_view step, const std::string& slug)>;

struct HostState {
  // The window builder and the workspace link steps, installed by the shell
  // when it makes the state and never changed after (so they need no mutex).
  WorkspaceWindowOpener open_window;
  std::vector<WorkspaceLinkStep> workspace_link_steps;
  Guarded<WorkspaceLinksObserver> workspace_links_observer;  // tests only
  Guarded<std::optional<PrepareRequest>> open_request;
  Guarded<std::set<std::string>> close_approved;
  Guarded<std::set<std::string>> failed_labels;
  Guarded<std::map<std::string, bool>> fullscreen_restore;
  Guarded<WindowLines> window_lines;
};

}  // namespace kv3::lib
