/*
 * Runs the link-ending steps installed in the host state for one workspace, and lets an observer
 * follow them.
 */
#include "lib/workspace_links.hpp"

namespace kv3::lib {

void end_workspace_links(host::App& app, const std::string& slug) {
  auto& state = app.state<HostState>();
  WorkspaceLinksObserver observe;
  // The observer is copied out and the lock released before the steps run, so a step may take that
  // lock itself.
  if (auto locked = state.workspace_links_observer.lock(); !locked.poisoned()) observe = *locked;
  for (const auto& step : state.workspace_link_steps) {
    if (observe) observe(step.name, slug);
    step.run(app, slug);
  }
}

void observe_workspace_links(host::App& app, WorkspaceLinksObserver observe) {
  auto locked = app.state<HostState>().workspace_links_observer.lock();
  if (!locked.poisoned()) *locked = std::move(observe);
}

}  // namespace kv3::lib
