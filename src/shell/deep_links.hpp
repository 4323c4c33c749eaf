#pragma once
// Deep links of the program's scheme: pellacrest-kv3://case/<uuid> opens the
// public workspace window at that case.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"
#include "kv3/base/url.hpp"

namespace kv3::lib {

inline constexpr const char* kPublicWorkspaceSlug = "qdr-corp";
inline constexpr const char* kPublicWorkspaceLabel = "workspace-qdr-corp";
inline constexpr const char* kPublicWorkspacePath = "/org/qdr-corp/kv-3";

// "/org/qdr-corp/kv-3?case=<uuid in lower case>" for a valid case link.
std::optional<std::string> deep_link_target(const Url& url);

// The host's deep-link event: `payload` is a JSON array of URL strings. The
// first URL with a target opens it; anything malformed is ignored whole.
void on_deep_link(host::App& app, const std::string& payload);
// The same for the links as the facility hands them over.
void on_deep_link_urls(host::App& app, const std::vector<std::string>& urls);

// Starts open_case_link as a task and returns at once. Links open one at a
// time, in the order they are asked for; one asked for while another opens
// replaces any still waiting, so that the page ends at the last.
void open_public_workspace(host::App& app, const std::string& path);

// The start opens the public workspace window in a task. What a later start
// asks for meanwhile waits until that window is open (or could not be): the
// window it asks for then comes out in front of it, not behind.
struct StartOpening {
  // Set while the start's window is being opened: what waits for it.
  Guarded<std::optional<std::vector<std::function<void()>>>> waiting;
  // The links of open_public_workspace: the next to open, and whether a
  // task opens them.
  struct Links {
    std::optional<std::string> next;
    bool opening = false;
  };
  Guarded<Links> links;
};
// open_public_workspace for the start.
void open_start_workspace(host::App& app, const std::string& path);
// Runs `act` now, or once the start's window is open while it is being opened
// (then on the opening task's thread).
void after_start_opening(host::App& app, std::function<void()> act);
// Navigates the open public workspace window to a case page and brings it
// forward, or builds the window at `path`; `controls` is shown when that fails.
void open_case_link(host::App& app, const std::string& path);

}  // namespace kv3::lib
