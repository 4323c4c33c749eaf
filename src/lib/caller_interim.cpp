// INTERIM until the workspace window builder lands on main.
#include "lib/caller_interim.hpp"

#include "lib/caller.hpp"
#include "lib/host_state.hpp"
#include "lib/window_events.hpp"
#include "product.hpp"

namespace kv3::lib::interim {

bool satellite_path_ok(std::string_view slug, const Url& url) {
  if (!is_service_origin(url)) return false;
  // The whole path must match, so a longer path below either page, or one with another workspace's
  // slug, is refused.
  return url.path == satellite_path(slug, "display") || url.path == satellite_path(slug, "overlay");
}

std::string workspace_window_title(std::string_view slug) {
  std::string group = slug == "qdr-corp" ? "Public radio" : slug == "qdr" ? "QDR Group" : std::string(slug);
  return "KV-3 \u2014 " + group;
}

// A window that already has the label is shown and focused as it is: `path` is not applied to it,
// and an open request does not stop it.
Status build_workspace_window(host::App& app, const std::string&, const std::string& label, const std::string& path) {
  if (auto w = app.get_window(label)) {
    (void)w->show();
    (void)w->set_focus();
    return {};
  }
  // A close request carries a target label and does not block; a quit or restart has none and
  // does.
  bool blocked = app.state<HostState>().open_request.with(
      [](std::optional<PrepareRequest>& r) { return r && !r->target_label; });
  if (blocked) return fail("Finish the open restart or quit request before opening another workspace.");
  auto w = app.build_window({.label = label, .url = config::service_origin() + path});
  if (!w) return fail("The workspace could not be opened.");
  attach_window_events(app, **w);
  return {};
}

}  // namespace kv3::lib::interim
