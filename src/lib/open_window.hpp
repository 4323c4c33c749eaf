#pragma once
// How modules open workspace-bound windows (the overlay, the radio windows):
// through the window builder that the shell installs in the host state.
#include <functional>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace kv3::lib {

inline constexpr std::string_view kNotOpenedMessage = "The workspace could not be opened.";

// What an opener asks of a window the builder makes; a window that exists
// already is shown and focused as it is.
struct NewWindowOptions {
  // The display the window covers from its first map; none: the kind's size,
  // where the window manager puts it.
  std::optional<host::Monitor> covering;
  bool hidden = false;  // built unshown: the opener shows it when it is ready
  // What the host's error page of the window says above its buttons, asked
  // each time that page is shown.
  std::function<std::string()> error_page_note;
};

// Shows and focuses the window of `label`, or builds it at the service origin
// followed by `path`. Blocks until done: call it from a task. Fails with the
// builder's message, or "The workspace could not be opened." when no builder
// is installed.
Status open_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                             const std::string& path, const NewWindowOptions& options = {});

}  // namespace kv3::lib
