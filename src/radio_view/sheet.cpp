/*
 * Opens the Private Radio sheet beside a workspace window, and closes it again. Opening checks the
 * workspace, takes the program-wide `opening` flag, and brings an existing sheet forward if there
 * is one. Otherwise it asks the user, checks the opener again, prepares a data folder, works out
 * size and position from the opener's geometry, then builds and shows the window. The flag is held
 * through the question, so a second request is refused meanwhile. The command functions only wrap
 * the bodies' results as replies.
 */
#include "radio_view/sheet.hpp"

#include <algorithm>
#include <filesystem>

#include "host/local_pages.hpp"
#include "lib/blocking.hpp"
#include "lib/caller.hpp"
#include "lib/window_kinds.hpp"
#include "radio_view/state.hpp"
#include "rendering/state.hpp"
#include "voice/private_nets.hpp"

namespace kv3::radio_view {
namespace {

constexpr std::string_view kCouldNotOpen = "Private Radio could not be opened.";

// The `opening` flag, released on every path.
class OpeningGuard {
 public:
  // `exchange` returns the previous value, so of two simultaneous openings exactly one sees false
  // and takes the flag.
  explicit OpeningGuard(State& state) : flag_(state.opening) { taken_ = !flag_.exchange(true); }
  ~OpeningGuard() {
    // A guard that was refused must leave the flag alone, as it belongs to the opening still
    // running.
    if (taken_) flag_.store(false);
  }
  OpeningGuard(const OpeningGuard&) = delete;
  OpeningGuard& operator=(const OpeningGuard&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_ = false;
};

// Turns a failed geometry query into "unknown", which `sheet_placement` answers with the default
// size and no position.
template <class T>
std::optional<T> known(Result<T> value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

host::WindowSpec sheet_spec(host::App& app, const std::string& label, const std::string& opener,
                            const std::filesystem::path& data_folder, const SheetPlacement& placement) {
  const lib::WindowKindRow& row = lib::window_kind_row(lib::WindowKind::PrivateSheet);
  host::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(host::kLocalOrigin) + std::string(lib::kPrivateRadioPagePath);
  spec.title = std::string(row.window_title);
  spec.owner_label = opener;
  spec.inner_size = placement.size;
  spec.min_inner_size = row.min_inner;
  spec.position = placement.position;
  spec.maximizable = false;
  spec.skip_taskbar = !row.in_taskbar;
  spec.background = row.background;
  spec.data_directory = data_folder;
  spec.hardware_acceleration = rendering::rendering_gpu_active(app);
  // Keeps the sheet on the Private Radio page: an address that doesn't parse or is another page is
  // refused.
  spec.on_navigation = [](const std::string& target) {
    auto url = parse_url(target);
    return url && lib::is_private_radio_page(*url);
  };
  spec.on_new_window = [](const std::string&) {};
  return spec;
}

namespace {

// The opener is asked again after the user answered: it may have moved on.
Status recheck_opener(host::App& app, const lib::Call& call, const std::string& slug) {
  // The question can stay open for long, so the caller's workspace, its window and the radio's
  // readiness are all established anew.
  auto again = lib::calling_workspace_slug(app, call);
  if (!again) return again.failure();
  if (*again != slug || !app.get_window(call.window_label))
    return fail("Open Private Radio from the current KV-3 console.");
  return voice::require_radio_workspace(app, slug);
}

}  // namespace

SheetPlacement sheet_placement(const std::optional<host::Monitor>& monitor,
                               const std::optional<host::PhysicalPosition>& inner_position,
                               const std::optional<host::PhysicalSize>& inner_size) {
  SheetPlacement placement;
  // Written as a negated comparison so that a NaN scale is caught along with zero and negative
  // ones, before the divisions below.
  if (!monitor || !inner_position || !inner_size || !(monitor->scale > 0)) return placement;
  const double s = monitor->scale;
  const double mx = monitor->position.x / s, my = monitor->position.y / s;
  const double mw = monitor->size.width / s, mh = monitor->size.height / s;
  // Leaves 32 logical pixels of the monitor's width and 56 of its height free, within the sheet's
  // minimum and default sizes. A 1920x1080 monitor at scale 1.5 is 1280x720 logical, which gives
  // 580 by 664.
  const double w = std::min(kSheetSize.width, std::max(kSheetMinSize.width, mw - 32));
  const double h = std::min(kSheetSize.height, std::max(kSheetMinSize.height, mh - 56));
  const double cx = (inner_position->x + inner_size->width / 2.0) / s;
  const double cy = (inner_position->y + inner_size->height / 2.0) / s;
  // The inner `max` keeps the upper bound from falling below the lower, which `std::clamp`
  // requires. On a monitor 320 wide the sheet is still 340, so its left edge is pinned to the
  // monitor's.
  const double x = std::clamp(cx - w / 2, mx, std::max(mx, mx + mw - w));
  const double y = std::clamp(cy - h / 2, my, std::max(my, my + mh - h));
  placement.size = {w, h};
  placement.position = host::LogicalPosition{x, y};
  return placement;
}

Result<Json> open_private_radio_body(host::App& app, const lib::Call& call, const std::string& slug) {
  if (auto ready = voice::require_radio_workspace(app, slug); !ready) return ready.failure();
  OpeningGuard opening(app.state<State>());
  if (!opening.taken()) return fail("Private Radio is already opening.");

  const std::string label = lib::sheet_label(call.window_label);
  // The label derives from the opener's, so a repeated request finds the open sheet and skips the
  // question.
  if (auto existing = app.get_window(label)) {
    if (!existing->show() || !existing->set_focus()) return fail("Private Radio could not be brought into view.");
    return Json(nullptr);
  }

  const bool confirmed = lib::ask_confirmation(
      app, {.title = "Private Radio",
            .text = "Open the Private Radio controls for this workspace?",
            .parent_label = call.window_label});
  // Declining is not an error: the reply is null, as after a successful opening.
  if (!confirmed) return Json(nullptr);
  if (auto still = recheck_opener(app, call, slug); !still) return still.failure();

  const auto& local = app.paths().local_data;
  if (local.empty()) return fail("Private Radio window storage is unavailable.");
  // Each workspace slug has its own web data folder. One that already exists is no error.
  const auto folder = local / "private-radio-webviews" / slug;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Private Radio window storage is unavailable.");

  auto opener = app.get_window(call.window_label);
  if (!opener) return fail(std::string(kCouldNotOpen));
  // The monitor query yields an optional inside a result; `value_or` folds "query failed" and "no
  // monitor" into one empty value.
  const auto placement =
      sheet_placement(known(opener->current_monitor()).value_or(std::nullopt), known(opener->inner_position()),
                      known(opener->inner_size()));
  auto built = app.build_window(sheet_spec(app, label, call.window_label, folder, placement));
  if (!built) return fail(std::string(kCouldNotOpen));
  host::WindowPtr sheet = *built;
  (void)sheet->remove_menu();
  // When the sheet is destroyed, focus returns to its opener. The weak pointer keeps this handler
  // from holding the opener alive after it has closed.
  sheet->on_event([weak = std::weak_ptr<host::Window>(opener)](const host::WindowEvent& event) {
    if (event.kind != host::WindowEvent::Kind::Destroyed) return;
    if (auto owner = weak.lock()) (void)owner->set_focus();
  });
  // A sheet that can't be shown is closed, so that it doesn't linger hidden under its label.
  if (!sheet->show() || !sheet->set_focus()) {
    (void)sheet->close();
    return fail(std::string(kCouldNotOpen));
  }
  return Json(nullptr);
}

Result<Json> close_private_radio_body(host::App& app, const lib::Call& call) {
  // The caller here is the sheet, so its own label finds the window to close.
  auto window = app.get_window(call.window_label);
  if (!window || !window->close()) return fail("Private Radio could not close.");
  return Json(nullptr);
}

Result<lib::Reply> open_private_radio_command(host::App& app, const lib::Call& call) {
  auto reply = open_private_radio_body(app, call, call.slug);
  if (!reply) return reply.failure();
  return lib::Reply(*reply);
}

Result<lib::Reply> close_private_radio_command(host::App& app, const lib::Call& call) {
  auto reply = close_private_radio_body(app, call);
  if (!reply) return reply.failure();
  return lib::Reply(*reply);
}

}  // namespace kv3::radio_view
