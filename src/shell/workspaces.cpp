/*
 * Opens, rebuilds, lists and sets the start-up full screen of service windows. The opening and
 * recovering commands check their arguments, derive a label and a path, and end in
 * build_workspace_window, whose status becomes the reply. Recovery also destroys the failed window
 * and waits until its label is free before building again. The failed labels and the saved
 * full-screen states live in HostState, where the window event handler also removes them when a
 * window is destroyed.
 */
#include "shell/workspaces.hpp"

#include <algorithm>
#include <future>

#include "lib/caller.hpp"
#include "shell/window_builder.hpp"
#include "lib/controls.hpp"
#include "lib/round_trip.hpp"
#include "lib/host_state.hpp"
#include "lib/window_kinds.hpp"
#include "shell/deep_links.hpp"

namespace kv3::lib {
namespace {

// The one slug open_workspace accepts.
constexpr std::string_view kPublicSlug = "qdr-corp";

// Success carries no data, so the page gets null; a failure is passed on unchanged.
Result<Reply> reply(const Status& built) {
  if (!built) return built.failure();
  return nullptr;
}

HostState& host_state(host::App& app) { return app.state<HostState>(); }

bool is_failed(host::App& app, const std::string& label) {
  return host_state(app).failed_labels.with([&](std::set<std::string>& s) { return s.count(label) > 0; });
}

// Where a failed window is rebuilt: a radio or station window at the page it
// showed, every other window at its workspace's sign-in page.
std::string recovery_path(host::Window* window, const std::string& slug) {
  // Only the path of the old page is kept, and only if it is a valid station or radio path for
  // this slug. A missing window, an unreadable address or another page leads to sign-in: slug
  // "acme" gives "/org/acme/auth/login", while "qdr" has no "/org" prefix.
  if (window) {
    const auto address = window->url();
    const auto page = address ? parse_url(*address) : std::nullopt;
    if (page && (mission_station_path_ok(slug, *page) || satellite_path_ok(slug, *page))) return page->path;
  }
  return slug == "qdr" ? "/auth/login" : "/org/" + slug + "/auth/login";
}

// Runs wait_window_gone on the blocking pool; none when that task broke down.
std::optional<bool> await_window_gone(host::App& app, const std::string& label) {
  // The promise is shared between this function and the task, since a promise itself cannot be
  // copied into the closure.
  auto done = std::make_shared<std::promise<bool>>();
  auto gone = done->get_future();
  app.tasks().spawn_blocking([&app, label, done] {
    try {
      done->set_value(wait_window_gone(app, label));
    } catch (...) {
      // Carries the exception to the waiting thread, where gone.get() rethrows it and it becomes
      // an empty result. The caller can so tell a broken wait from a window that is still there.
      done->set_exception(std::current_exception());
    }
  });
  try {
    host::TaskWait waiting;
    return gone.get();
  } catch (...) {
    return std::nullopt;
  }
}

std::string list_title(const std::string& label, const std::string& slug) {
  const WindowKindRow* row = window_kind_of(label);
  return std::string(row ? row->list_title : "") + workspace_window_title(slug);
}

// The first state word that applies, from the page the window shows.
std::string list_state(host::Window& w, const std::string& slug, const std::set<std::string>& failed) {
  // The order decides the word. A failure hides whatever page is shown, and radio and station
  // pages are tested before the general workspace path. An overlay counts as "zadider" even when
  // its address cannot be read; other windows without a recognized page are at "sign-in".
  if (failed.count(w.label())) return "needs-attention";
  const auto address = w.url();
  const auto page = address ? parse_url(*address) : std::nullopt;
  if (page && satellite_path_ok(slug, *page)) return "radio";
  if (page && mission_station_path_ok(slug, *page)) return "station";
  if (is_kind(w.label(), WindowKind::GameOverlay)) return "zadider";
  if (page && is_workspace_path(slug, *page)) return "zadider";
  return "sign-in";
}

}  // namespace

bool wait_window_gone(host::App& app, const std::string& label) {
  auto clock = app.clock();
  // With 50 look-ups and a 50 ms pause after each unsuccessful one, this gives up after about 2.5
  // seconds of pauses.
  for (int i = 0; i < kGoneLookups; ++i) {
    if (!app.get_window(label)) return true;
    clock->sleep_for(kGonePause);
  }
  return false;
}

Result<Reply> open_workspace(host::App& app, const Call& call) {
  const auto slug = arg_text(call, "slug");
  if (slug != kPublicSlug)
    return fail("The Public pilot uses QDR Corp public radio. Use ULMIX Zadider for your organization radio.");
  return reply(build_workspace_window(app, std::string(kPublicSlug), kPublicWorkspaceLabel, "/org/qdr-corp/kv-3"));
}

Result<Reply> open_mission_station(host::App& app, const Call& call) {
  const auto kind = arg_text(call, "kind");
  const auto id = arg_text(call, "id");
  // The workspace comes from the call itself, not from an argument the page fills in.
  const std::string& slug = call.slug;
  auto path = station_path(slug, kind, id);
  if (!path) return fail("Choose a valid mission station.");
  const std::string label = station_label(slug, kind, id);
  // The limit applies only to a label that has no window yet, so asking again for an open station
  // works even with 8 open. A ninth station is refused.
  if (!app.get_window(label)) {
    auto windows = app.windows();
    auto stations = std::count_if(windows.begin(), windows.end(),
                                  [](auto& w) { return is_kind(w->label(), WindowKind::Station); });
    if (stations >= kMaxStationWindows) return fail("Close a station window before opening another.");
  }
  return reply(build_workspace_window(app, slug, label, *path));
}

Result<Reply> recover_workspace(host::App& app, const Call& call) {
  const auto slug = arg_text(call, "slug");
  const auto given = arg_opt_text(call, "label");
  if (!is_valid_slug(slug)) return fail("Invalid organization");
  const std::string label = given ? *given : workspace_label(slug);
  // The slug and the label arrive separately. They must name the same workspace, or one
  // organization's page could be built under another's label.
  if (workspace_slug_of_label(label) != std::string_view(slug)) return fail("Choose a matching ULMIX window.");
  // Only a window marked as failed may be destroyed here; a working one is refused.
  if (!is_failed(app, label)) return fail("This workspace has not reported a rendering failure.");

  std::string path;
  if (auto window = app.get_window(label)) {
    // The address must be read before destroy, while there is still a window to ask.
    path = recovery_path(window.get(), slug);
    if (!window->destroy()) return fail("The failed workspace could not close.");
    // Gives up this handle before waiting for the label to disappear.
    window.reset();
    auto gone = await_window_gone(app, label);
    if (!gone) return fail("Workspace recovery interrupted.");
    if (!*gone) return fail("The failed workspace is still closing. Try again.");
  } else {
    path = recovery_path(nullptr, slug);
  }
  // The destroyed handler clears the same mark. Erasing it here also covers a window that was
  // already gone, and erasing an absent label does nothing.
  host_state(app).failed_labels.with([&](std::set<std::string>& s) { s.erase(label); });
  return reply(build_workspace_window(app, slug, label, path));
}

Result<Reply> get_workspaces(host::App& app, const Call&) {
  // One copy of the failed set serves the whole list, so the set need not be held while windows
  // are queried.
  const auto failed = host_state(app).failed_labels.snapshot();
  std::vector<Reply> entries;
  for (auto& w : app.windows()) {
    auto slug = workspace_slug_of_label(w->label());
    if (!slug) continue;
    std::string s(*slug);
    Reply entry = Reply::object();
    entry["slug"] = s;
    entry["label"] = w->label();
    entry["title"] = list_title(w->label(), s);
    entry["state"] = list_state(*w, s, failed);
    entries.push_back(std::move(entry));
  }
  // Sorts by slug; windows of the same workspace keep the order in which the host listed them. The
  // get_ref calls rely on "slug" having been stored as a string above.
  std::stable_sort(entries.begin(), entries.end(), [](const Reply& a, const Reply& b) {
    return a["slug"].get_ref<const std::string&>() < b["slug"].get_ref<const std::string&>();
  });
  Reply list = Reply::array();
  for (auto& e : entries) list.push_back(std::move(e));
  return list;
}

Result<Reply> set_startup_fullscreen(host::App& app, const Call& call) {
  const bool active = arg_bool(call, "active");
  const host::WindowPtr& window = call.window;
  const std::string& slug = call.slug;
  auto address = window->url();
  if (!address) return fail(std::string(kWorkspaceUnavailable));
  auto& restore = host_state(app).fullscreen_restore;
  const std::string& label = call.window_label;

  if (active) {
    if (!is_workspace_path(slug, *address)) return fail(std::string(kWorkspaceRequired));
    auto was_fullscreen = window->is_fullscreen();
    if (!was_fullscreen) return fail("Window state unavailable");
    bool stored =
        restore.with([&](std::map<std::string, bool>& m) { return m.emplace(label, *was_fullscreen).second; });
    if (!stored) return nullptr;
    if (!window->set_fullscreen(true)) {
      // Nothing changed, so the saved state is dropped; otherwise the next attempt would find the
      // entry and return without trying.
      restore.with([&](std::map<std::string, bool>& m) { m.erase(label); });
      return fail("Full screen unavailable");
    }
    return nullptr;
  }

  // Reads and removes the saved state in one locked step, so a second deactivation finds nothing
  // and leaves the window alone.
  auto previous = restore.with([&](std::map<std::string, bool>& m) -> std::optional<bool> {
    auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    bool value = it->second;
    m.erase(it);
    return value;
  });
  if (!previous) return nullptr;
  if (!window->set_fullscreen(*previous)) return fail("Window state unavailable");
  return nullptr;
}

}  // namespace kv3::lib
