/*
 * Turns the host's monitor records into display ids, list entries, a chosen display and a fitted
 * window size and position, keeping no state. Monitor positions and sizes are physical pixels
 * while fit sizes are logical, so the monitor's scale converts between them. A fit uses three
 * functions in turn: fit_target bounds the wanted size, fit_needs_resize compares it with the
 * present one, and keep_in_work_area moves the window for that same target.
 */
#include "game_view/geometry.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "game_context/text.hpp"

namespace kv3::game_view {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Rounded halves away from zero, written as a float; null when not finite.
nlohmann::ordered_json logical_length(uint32_t physical, double scale) {
  // A scale of 0 gives infinity or NaN here, which becomes null below.
  double v = std::round(static_cast<double>(physical) / scale);
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// The clamp comes before the cast because converting an out-of-range double to int is undefined.
int saturate(double v) { return static_cast<int>(std::clamp(v, double(INT_MIN), double(INT_MAX))); }

// The last start that keeps `length` (physical) inside [start, start + room].
int last_start(int start, int room, double length) {
  // A window longer than the room gets 0, so it starts at `start`.
  double r = std::max(0.0, std::round(room - length));
  return saturate(start + r);
}

}  // namespace

// The position tells equal-sized monitors apart; it also means a rearranged monitor gets a new id
// and a saved one stops matching.
std::string overlay_display_id(const host::Monitor& m) {
  return std::to_string(m.position.x) + "," + std::to_string(m.position.y) + "," + std::to_string(m.size.width) + "x" +
         std::to_string(m.size.height);
}

std::string display_name(std::string_view name) {
  const std::string text = game_context::decode_utf8_lossy(name);
  std::string out;
  size_t kept = 0;
  // The limit counts characters kept, not bytes, and dropped controls do not use it up.
  for (size_t i = 0; i < text.size() && kept < 60;) {
    auto c = game_context::decode_utf8_at(text, i);
    if (!c) break;  // cannot happen after the lossy decode
    if (is_control(*c)) continue;
    game_context::append_utf8(out, *c);
    ++kept;
  }
  return out;
}

nlohmann::ordered_json display_list_entry(const host::Monitor& m, bool primary, bool current) {
  nlohmann::ordered_json entry;
  entry["id"] = overlay_display_id(m);
  entry["name"] = display_name(m.name.value_or(""));
  entry["width"] = logical_length(static_cast<uint32_t>(m.size.width), m.scale);
  entry["height"] = logical_length(static_cast<uint32_t>(m.size.height), m.scale);
  entry["scale"] = std::isfinite(m.scale) ? nlohmann::ordered_json(m.scale) : nlohmann::ordered_json(nullptr);
  entry["primary"] = primary;
  entry["current"] = current;
  return entry;
}

std::optional<host::Monitor> choose_overlay_display(const std::optional<std::string>& saved_id,
                                                    const std::vector<host::Monitor>& monitors,
                                                    const std::optional<host::Monitor>& holding,
                                                    const std::optional<host::Monitor>& primary) {
  // A saved id that matches no monitor falls through to the choices below.
  if (saved_id)
    for (const auto& m : monitors)
      if (overlay_display_id(m) == *saved_id) return m;
  if (holding) return holding;
  if (primary) return primary;
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

Result<host::LogicalSize> fit_target(const host::Monitor& m, double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height)) return fail("Overlay size is invalid.");
  // 1920x1080 at scale 1.5 allows 1280 x 680; the minimums win on a smaller monitor, so the upper
  // bound never falls below the lower.
  const double max_width = std::max(m.size.width / m.scale, 280.0);
  const double max_height = std::max(m.size.height / m.scale - 40, 90.0);
  return host::LogicalSize{std::min(std::max(width, 280.0), max_width), std::min(std::max(height, 90.0), max_height)};
}

bool fit_needs_resize(host::PhysicalSize inner, double scale, host::LogicalSize target) {
  // The tolerance absorbs pixel rounding: 281 at scale 1.5 becomes 422 physical, which reads back
  // as 281.33.
  return std::abs(inner.width / scale - target.width) > 1 || std::abs(inner.height / scale - target.height) > 1;
}

host::PhysicalPosition keep_in_work_area(host::PhysicalPosition p, const host::Monitor& m, host::LogicalSize target) {
  // With a work area from 0, 1920 wide, scale 1 and a 680 target, the last start is 1240, so a
  // window at 1500 moves to 1240.
  const int right = last_start(m.work_position.x, m.work_size.width, m.scale * target.width);
  const int bottom = last_start(m.work_position.y, m.work_size.height, m.scale * target.height);
  return {std::clamp(p.x, m.work_position.x, std::max(m.work_position.x, right)),
          std::clamp(p.y, m.work_position.y, std::max(m.work_position.y, bottom))};
}

}  // namespace kv3::game_view
