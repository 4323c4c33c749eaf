/*
 * Passes the request to the builder held in the host state; calling an empty `std::function` would
 * throw, so a missing builder becomes a failure.
 */
#include "lib/open_window.hpp"

#include "lib/host_state.hpp"

namespace kv3::lib {

Status open_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                             const std::string& path, const NewWindowOptions& options) {
  const auto& open = app.state<HostState>().open_window;
  if (!open) return fail(std::string(kNotOpenedMessage));
  return open(app, slug, label, path, options);
}

}  // namespace kv3::lib
