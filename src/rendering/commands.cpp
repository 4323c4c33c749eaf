/*
 * Reads, saves and applies the GPU acceleration preference for the workspace's settings page.
 * Every command first checks that the calling window still shows a page of its workspace. Saving
 * changes the file and then `stored_enabled`, while `active_enabled` is only read here; a
 * difference between the two means a restart is needed, and the restart command acts only then.
 */
#include "rendering/commands.hpp"

#include <system_error>

#include "kv3/base/files.hpp"
#include "kv3/base/url.hpp"
#include "lib/caller.hpp"
#include "lib/round_trip.hpp"
#include "rendering/preferences_file.hpp"

namespace kv3::rendering {

Status rendering_page_check(host::App& app, const lib::Call& call) {
  auto window = app.get_window(call.window_label);
  if (!window) return fail(std::string(lib::kWorkspaceUnavailable));
  // The window's present address is read, because it may have navigated since the call was made.
  auto address = window->url();
  if (!address) return fail(std::string(lib::kWorkspaceUnavailable));
  auto url = parse_url(*address);
  if (!url) return fail(std::string(lib::kWorkspaceUnavailable));
  if (!lib::is_workspace_path(call.slug, *url)) return fail(std::string(kOpenSettingsInWorkspace));
  return {};
}

lib::Reply rendering_reply(const Preference& p) {
  lib::Reply reply = lib::Reply::object();
  reply["enabled"] = p.stored_enabled;
  reply["activeEnabled"] = p.active_enabled;
  // With acceleration active, saving false makes this true; saving true again makes it false
  // without a restart.
  reply["restartRequired"] = p.active_enabled != p.stored_enabled;
  reply["supported"] = true;
  reply["warning"] = p.load_warning ? lib::Reply(*p.load_warning) : lib::Reply(nullptr);
  return reply;
}

Status save_rendering_prefs(const std::filesystem::path& path, bool enabled) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::string(kPrefsNotSaved));
  if (auto failure = write_file_atomic_checked(path, rendering_prefs_text(enabled))) {
    // A failure in the replacing step has its own message; failures in other steps share the
    // general one.
    return fail(std::string(failure->step == AtomicStep::Replace ? kPrefsNotReplaced : kPrefsNotSaved));
  }
  return {};
}

Result<lib::Reply> get_rendering_preferences(host::App& app, const lib::Call& call) {
  if (auto check = rendering_page_check(app, call); !check) return check.failure();
  return app.state<State>().preference.with([](Preference& p) { return rendering_reply(p); });
}

Result<lib::Reply> set_gpu_acceleration(host::App& app, const lib::Call& call) {
  if (auto check = rendering_page_check(app, call); !check) return check.failure();
  const bool enabled = lib::arg_bool(call, "enabled");
  // Held across the write: two saves never interleave, and readers wait for it.
  auto preference = app.state<State>().preference.lock();
  auto path = rendering_prefs_path(app);
  if (!path) return path.failure();
  if (auto saved = save_rendering_prefs(*path, enabled); !saved) return saved.failure();
  // Memory follows only after the file was written, so a failed save leaves the old value in later
  // replies. A successful one also clears the load warning.
  preference->stored_enabled = enabled;
  preference->load_warning.reset();
  return rendering_reply(*preference);
}

Result<lib::Reply> restart_for_rendering(host::App& app, const lib::Call& call) {
  if (auto check = rendering_page_check(app, call); !check) return check.failure();
  // The lock is held only for the comparison and is free again before the restart is requested.
  const bool changed =
      app.state<State>().preference.with([](Preference& p) { return p.active_enabled != p.stored_enabled; });
  if (!changed) return lib::Reply(nullptr);
  auto request = lib::prepare_request(app, std::nullopt, false, true);
  if (!request) return request.failure();
  return lib::Reply(nullptr);
}

}  // namespace kv3::rendering
