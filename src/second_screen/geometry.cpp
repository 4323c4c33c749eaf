/*
 * Computes where a display window goes and turns placements into text and back.
 * display_window_geometry treats width and height as two independent axes, has fit_axis solve each
 * and joins the results in logical pixels; display_window_origin then converts the position to
 * physical desktop pixels. placement_on goes the other way, from a window's physical rectangle to
 * a stored placement. Both directions use the display's work-area origin and scale, which is what
 * makes a saved position come back to the same spot.
 */
#include "second_screen/geometry.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "kv3/base/crypto.hpp"
#include "kv3/base/json_strict.hpp"

namespace kv3::second_screen {
namespace {

constexpr double kMargin = 24;
constexpr host::LogicalSize kFallbackSize{1000, 780};
constexpr host::LogicalSize kFallbackArea{1024, 768};

// A scale of 0 turns the divisions further down into infinity or NaN; the fallback replaces such
// values.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// One axis of the geometry: `area` is the work area's logical length,
// `insets` the window's length around its page; a placement gives the frame's
// position and the page's size on the axis.
struct Axis {
  // The field order is the reverse of the one in Placed, and both are filled by position, so a
  // mixed-up initialiser would still compile.
  double size, position;
};
struct Placed {
  double position, size;
};
// Without a placement, an area of 1920 with insets of 16 gives a page of 1920 - 48 - 16 = 1856;
// the room left is 48, so the frame starts at 24 and 24 remain at the far edge.
Axis fit_axis(double area, double insets, double smallest, double fallback_area, double fallback_size,
              const Placed* placed) {
  const double usable = std::max(finite_or(area, fallback_area), 1.0);
  const double page_room = std::max(usable - insets, 1.0);
  // The default size tests the raw area, not usable, so an unknown area yields the fallback size.
  // With insets of 16 on the width axis, that is a page of 1000 in 1024, leaving a room and
  // position of 8.
  const double wanted =
      placed ? finite_or(placed->size, fallback_size) : finite_or(area - 2 * kMargin - insets, fallback_size);
  // The minimum is applied after the cut to the work area and therefore wins: an area of 300 with
  // a minimum of 400 gives 400.
  const double size = std::max(std::min(wanted, page_room), std::max(smallest, 1.0));
  // Larger than the work area, the frame starts at its edge: no room is negative.
  const double room = std::max(usable - size - insets, 0.0);
  // A stored position past the room is pulled back: a page of 800 in 1920 without insets leaves
  // 1120, so 1500 becomes 1120.
  const double position =
      placed ? std::min(room, std::max(finite_or(placed->position, kMargin), 0.0)) : std::min(room, kMargin);
  return {size, position};
}

// Converting a double outside the int range is undefined behaviour, so the clamp has to come
// before the cast.
int clamp_to_int(double v) { return static_cast<int>(std::clamp(v, double(INT_MIN), double(INT_MAX))); }

bool is_number(const Json& v) { return v.is_number(); }

// Takes an object, whose extra keys are ignored, or an array of exactly six values in the order of
// Placement's fields. Integers are accepted and read as doubles.
std::optional<Placement> placement_of(const Json& v) {
  if (v.is_object()) {
    auto text = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? &*it : nullptr;
    };
    auto number = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it != v.end() && is_number(*it) ? &*it : nullptr;
    };
    auto monitor = text("monitor"), name = text("name");
    auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!monitor || !name || !x || !y || !width || !height) return std::nullopt;
    return Placement{monitor->get<std::string>(), name->get<std::string>(), x->get<double>(), y->get<double>(),
                     width->get<double>(), height->get<double>()};
  }
  if (v.is_array() && v.size() == 6 && v[0].is_string() && v[1].is_string() &&
      std::all_of(v.begin() + 2, v.end(), is_number))
    return Placement{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<double>(), v[3].get<double>(),
                     v[4].get<double>(), v[5].get<double>()};
  return std::nullopt;
}

}  // namespace

// The result is hashed by display_fingerprint, so changing an escape changes the ids of displays
// whose names contain that character, and their stored placements no longer match by id.
std::string debug_form(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

// A display named A at the origin hashes the text Some("A"):0:0:1920:1080. Moving the display or
// changing its resolution therefore gives it a new id.
std::string display_fingerprint(const host::Monitor& d) {
  const std::string text = debug_form(d.name) + ":" + std::to_string(d.position.x) + ":" +
                           std::to_string(d.position.y) + ":" + std::to_string(d.size.width) + ":" +
                           std::to_string(d.size.height);
  return sha256_hex(text).substr(0, 20);
}

std::string placement_display_name(const host::Monitor& display) { return display.name.value_or("Display"); }

// At a scale of 1.5, 48 physical pixels become 32 logical ones.
LogicalInsets logical_insets(const host::Insets& insets, double scale) {
  auto side = [scale](int pixels) {
    const double v = pixels / scale;
    return std::isfinite(v) && v > 0 ? v : 0.0;
  };
  return {side(insets.left), side(insets.right), side(insets.top), side(insets.bottom)};
}

WindowGeometry display_window_geometry(const host::Monitor& d, const std::optional<Placement>& placement,
                                       const LogicalInsets& insets, host::LogicalSize smallest_page) {
  const double s = d.scale;
  const double width = d.work_size.width / s;
  const double height = d.work_size.height / s;
  // The zeros are never used: without a placement fit_axis gets a null pointer.
  const Placed across{placement ? placement->x : 0, placement ? placement->width : 0};
  const Placed down{placement ? placement->y : 0, placement ? placement->height : 0};
  const Axis h = fit_axis(width, insets.left + insets.right, smallest_page.width, kFallbackArea.width,
                          kFallbackSize.width, placement ? &across : nullptr);
  const Axis v = fit_axis(height, insets.top + insets.bottom, smallest_page.height, kFallbackArea.height,
                          kFallbackSize.height, placement ? &down : nullptr);
  return {{h.size, v.size}, {h.position, v.position}};
}

// With a work area starting at -1920 and a scale of 1.5, a logical x of 24 becomes -1920 + 36 =
// -1884.
host::PhysicalPosition display_window_origin(const host::Monitor& d, host::LogicalPosition p) {
  // std::round goes half away from zero; the sum is clamped to the int range.
  return {clamp_to_int(d.work_position.x + std::round(p.x * d.scale)),
          clamp_to_int(d.work_position.y + std::round(p.y * d.scale))};
}

// Takes the frame's position but the page's size, the same pair that display_window_geometry
// expects back from a placement.
Placement placement_on(const host::Monitor& d, host::PhysicalPosition outer, host::PhysicalSize inner) {
  const double s = d.scale;
  // The differences in 64 bits: no position can overflow them.
  const auto dx = static_cast<int64_t>(outer.x) - d.work_position.x;
  const auto dy = static_cast<int64_t>(outer.y) - d.work_position.y;
  return {display_fingerprint(d),
          placement_display_name(d),
          static_cast<double>(dx) / s,
          static_cast<double>(dy) / s,
          inner.width / s,
          inner.height / s};
}

// Bytes that are not valid UTF-8, as a display name might hold, are replaced in the output; by
// default dump would throw on them.
std::string placements_text(const Placements& placements) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, p] : placements)
    out[key] = OrderedJson{{"monitor", p.monitor}, {"name", p.name}, {"x", p.x},
                           {"y", p.y},             {"width", p.width}, {"height", p.height}};
  // Doubles come out shortest, integral ones with ".0", non-finite ones as null.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Placements> parse_placements(std::string_view text) {
  auto parsed = parse_json_strict(text, {.refuse_repeated_keys = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Placements out;
  for (const auto& [key, value] : parsed->items()) {
    auto placement = placement_of(value);
    if (!placement) return std::nullopt;
    out[key] = std::move(*placement);
  }
  return out;
}

}  // namespace kv3::second_screen
