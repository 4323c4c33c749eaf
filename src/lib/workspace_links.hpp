#pragma once
// What a sign-in or sign-out ends first, whatever happens next: the
// workspace's pairing, then its radio. Those modules sit beside sign-in, so
// the shell installs the steps in the host state and sign-in runs them here.
#include <string>

#include "lib/host_state.hpp"

namespace kv3::lib {

// Runs the installed steps in order, on the calling thread; each is told to
// the observer (if any) as it starts.
void end_workspace_links(host::App& app, const std::string& slug);

// Tests: from now on `observe` hears each step and slug.
void observe_workspace_links(host::App& app, WorkspaceLinksObserver observe);

}  // namespace kv3::lib
