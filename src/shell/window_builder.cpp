/*
 * Creates a window for a workspace page, or brings forward the one that already has the label. The
 * build checks the address and prepares the data folder, derives the settings from the label's
 * kind, lets the opener's options override some of them, and adds the navigation handlers. These
 * must be in the spec before the window is built; the failure watcher and window events need the
 * finished window.
 */
#include "shell/window_builder.hpp"

#include <system_error>

#include "config/product.hpp"
#include "kv3/base/url.hpp"
#include "lib/caller.hpp"
#include "lib/controls.hpp"
#include "shell/failure_watcher.hpp"
#include "lib/host_state.hpp"
#include "lib/round_trip.hpp"
#include "lib/window_kinds.hpp"
#include "shell/navigation.hpp"
#include "shell/page_scripts.hpp"
#include "shell/window_events.hpp"
#include "rendering/state.hpp"
#include "second_screen/state.hpp"

namespace kv3::lib {

std::string workspace_window_title(std::string_view slug) {
  std::string group = slug == "qdr-corp" ? "Public radio" : slug == "qdr" ? "QDR Group" : std::string(slug);
  return "KV-3 — " + group;
}

host::WindowSpec workspace_window_spec(std::string_view slug, std::string_view label, const std::string& url,
                                       const std::filesystem::path& data_folder, bool gpu_active) {
  // The label alone picks the row, and so the sizes and flags; the slug only feeds the title and
  // the page bridge.
  const WindowKindRow& s = built_kind_of(label);
  host::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = url;
  spec.title = std::string(s.window_title) + workspace_window_title(slug);
  spec.inner_size = s.inner;
  spec.min_inner_size = s.min_inner;
  spec.decorations = s.decorations;
  spec.transparent = s.transparent;
  spec.always_on_top = s.always_on_top;
  spec.shadow = s.shadow;
  spec.skip_taskbar = !s.in_taskbar;
  spec.focus = s.focus;
  spec.background = s.background;
  spec.data_directory = data_folder;
  spec.hardware_acceleration = gpu_active;
  spec.reload_keys = true;
  spec.init_scripts = {std::string(downloads_guard_script()), page_bridge_script(slug, gpu_active)};
  return spec;
}

Result<std::filesystem::path> workspace_data_folder(host::App& app, std::string_view slug) {
  const auto& local = app.paths().local_data;
  // Both checks come before the join: an empty base would give a path relative to the working
  // directory.
  if (local.empty() || !is_valid_slug(slug)) return fail(std::string(kStorageUnavailableMessage));
  return local / "workspaces" / std::string(slug);
}

namespace {

// Where and how the window first shows, as its opener asks.
void apply_new_window_options(host::WindowSpec& spec, const NewWindowOptions& options) {
  // Converts physical pixels to logical ones: a 3840x2160 display at x 1920 with scale 2 gives
  // 1920x1080 at x 960. A scale of zero or less counts as 1, which avoids dividing by zero. The
  // result replaces the kind's inner size, so this must run after workspace_window_spec.
  if (const auto& display = options.covering) {
    const double scale = display->scale > 0 ? display->scale : 1.0;
    spec.position = host::LogicalPosition{display->position.x / scale, display->position.y / scale};
    spec.inner_size = host::LogicalSize{display->size.width / scale, display->size.height / scale};
  }
  spec.visible = !options.hidden;
  spec.error_page_note = options.error_page_note;
}

}  // namespace

Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path, const NewWindowOptions& options) {
  // An open window stays on its page: path and options are not applied to it.
  if (auto existing = app.get_window(label)) {
    (void)existing->show();
    (void)existing->set_focus();
    return {};
  }

  // Asked only after the lookup above, so an existing window can still be brought forward during
  // such a request.
  if (quit_or_restart_open(app)) return fail(std::string(kBuildBlockedMessage));

  std::string address = config::service_origin() + path;
  auto url = parse_url(address);
  if (!url) return fail(std::string(kInvalidAddressMessage));

  auto folder = workspace_data_folder(app, slug);
  if (!folder) return folder.failure();
  bool gpu_active = rendering::rendering_gpu_active(app);
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  // create_directories also returns false for a folder that already exists, so success is read
  // from the error code and a directory test.
  if (ec || !std::filesystem::is_directory(*folder, ec)) return fail(std::string(kStorageUnavailableMessage));

  host::WindowSpec spec = workspace_window_spec(slug, label, url->serialize(), *folder, gpu_active);
  apply_new_window_options(spec, options);
  host::App* handle = &app;
  // The context holds its own copies of slug and label, because the handler runs after this call's
  // arguments may be gone.
  spec.on_navigation = [context = NavigationContext{handle, slug, label}](const std::string& target) {
    return on_workspace_navigation(context, target);
  };
  spec.on_new_window = [handle](const std::string& target) { on_new_window_request(*handle, target); };

  auto built = app.build_window(spec);
  if (!built) return fail(std::string(kNotOpenedMessage));
  host::WindowPtr window = *built;

  if (!built_kind_of(label).keeps_menu) (void)window->remove_menu();
  second_screen::open_display_window_from_placement(app, *window);
  if (!watch_webview_failures(app, *window, label)) return fail(std::string(kRecoveryNotAttachedMessage));
  (void)emit_to_controls(app, "ulmix:workspaces-changed");
  attach_window_events(app, *window);
  return {};
}

void on_new_window_request(host::App& app, const std::string& address) {
  auto url = parse_url(address);
  // Addresses that do not parse, local hosts and other schemes are dropped silently.
  if (url && is_external_web_url(*url)) (void)app.opener().open_url(address);
}

}  // namespace kv3::lib
