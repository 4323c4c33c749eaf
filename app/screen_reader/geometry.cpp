/*
 * Turns a client rectangle and a mode name into the pixel rectangles to read, and decides which
 * image sizes are accepted, enlarged or reduced. A watch mode is looked up in a table of named
 * areas, held as fractions of the HUD area, and each area becomes a screen rectangle on its own;
 * stats uses a corner sized from the client area instead. No state is kept, so calls need no
 * order. What round_half_even returns is clamped before it narrows to int.
 */
#include "geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kv3::screen_reader {
namespace {

constexpr std::array<WatchArea, 1> kCockpit{{{"target", 0.36, 0.2, 0.64, 0.66}}};
constexpr std::array<WatchArea, 2> kMining{{{"scan", 0.77, 0.34, 0.95, 0.76}, {"cargo", 0.77, 0.82, 0.95, 1.0}}};

struct WatchMode {
  std::string_view mode;
  std::span<const WatchArea> areas;
};
// The spans point into the static arrays above, so what watch_areas hands out stays valid for the
// whole run.
constexpr std::array<WatchMode, 2> kWatchModes{{{"watch-cockpit", kCockpit}, {"watch-mining", kMining}}};

// Folds ASCII letters only. The sizes are compared first because std::equal would otherwise read
// past a shorter b.
bool equal_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

int to_int(long long v) { return static_cast<int>(std::clamp<long long>(v, -2'000'000'000, 2'000'000'000)); }

}  // namespace

long long round_half_even(double value) {
  const double floor = std::floor(value);
  // Exactly 0.5 falls through to the parity test: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3,
  // which is odd, so it gives -2.
  const double diff = value - floor;
  if (diff < 0.5) return static_cast<long long>(floor);
  if (diff > 0.5) return static_cast<long long>(floor) + 1;
  const auto low = static_cast<long long>(floor);
  return low % 2 == 0 ? low : low + 1;
}

bool client_size_usable(Size client) {
  return client.width >= 320 && client.width <= 16'000 && client.height >= 200 && client.height <= 16'000;
}

Rect hud_area(const Rect& client) {
  // At 2560 × 1080 the 16:9 width is 1920 and left moves in by 320. At 1280 × 1024 it would be
  // 1820, so the client width wins and left stays at client.x.
  const int width = to_int(std::min<long long>(client.width, round_half_even(client.height * 16.0 / 9.0)));
  const int left = client.x + static_cast<int>(std::floor((client.width - width) / 2.0));
  return {left, client.y, width, client.height};
}

bool is_watch_mode(std::string_view mode) {
  return mode.size() >= 6 && equal_any_case(mode.substr(0, 6), "watch-");
}

std::optional<std::span<const WatchArea>> watch_areas(std::string_view mode) {
  for (const auto& m : kWatchModes)
    if (equal_any_case(m.mode, mode)) return m.areas;
  return std::nullopt;
}

std::optional<Rect> watch_rect(const Rect& client, const WatchArea& area) {
  const Rect hud = hud_area(client);
  // The size is rounded from the difference of the fractions, not from the rounded edges. For
  // "target" on a 1920 × 1080 client at 0,0 this gives x 691, y 216, width 538 and height 497.
  const Rect r{to_int(round_half_even(hud.x + area.left * hud.width)),
               to_int(round_half_even(client.y + area.top * client.height)),
               to_int(round_half_even((area.right - area.left) * hud.width)),
               to_int(round_half_even((area.bottom - area.top) * client.height))};
  if (r.width < 16 || r.height < 16) return std::nullopt;
  return r;
}

bool is_review_mode(std::string_view mode) { return equal_any_case(mode, "review"); }
bool is_stats_mode(std::string_view mode) { return equal_any_case(mode, "stats"); }
bool is_image_mode(std::string_view mode) { return equal_any_case(mode, "image"); }

Rect stats_crop(const Rect& client) {
  // A 1920 × 1080 client gives 864 × 411; from 2000 pixels of width on, the cap of 900 holds.
  const int width = to_int(std::min<long long>(900, static_cast<long long>(std::ceil(client.width * 0.45))));
  const int height = to_int(std::min<long long>(450, static_cast<long long>(std::ceil(client.height * 0.38))));
  return {client.x + client.width - width, client.y, width, height};
}

bool too_large_for_review(Size client) {
  return static_cast<long long>(client.width) * client.height > 16'000'000;
}

int upscale_factor(int height) { return height < 700 ? 2 : 1; }

bool image_within_reading_limit(Size image) {
  return image.width <= 10'000 && image.height <= 10'000 &&
         static_cast<long long>(image.width) * image.height <= 16'000'000;
}

bool image_within_preview_limit(Size image) { return image.width <= 16'000 && image.height <= 16'000; }

Size ocr_size(Size image) {
  const int longer = std::max(image.width, image.height);
  if (longer <= kMaxOcrDimension) return image;
  const double scale = static_cast<double>(kMaxOcrDimension) / longer;
  // A side never falls to 0: 8192 × 1 is halved to 4096 × 0.5, whose floor is raised to 1.
  return {std::max(1, static_cast<int>(std::floor(image.width * scale))),
          std::max(1, static_cast<int>(std::floor(image.height * scale)))};
}

Size preview_size(Size image) {
  const double ratio = image.width > 2560 ? 2560.0 / image.width : 1.0;
  return {std::max(1, to_int(round_half_even(image.width * ratio))),
          std::max(1, to_int(round_half_even(image.height * ratio)))};
}

std::string cut_utf16(std::string_view utf8, std::size_t units) {
  std::size_t at = 0, used = 0;
  while (at < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    // A stray continuation byte (0x80 to 0xBF) counts as one byte and one unit, so the loop always
    // advances.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length > utf8.size()) length = 1;  // a broken tail counts byte by byte
    // Four-byte characters need a surrogate pair in UTF-16. With units 2, an "a" followed by such
    // a character would cost 3, so only "a" is kept.
    const std::size_t cost = length == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    at += length;
  }
  return std::string(utf8.substr(0, at));
}

}  // namespace kv3::screen_reader
