#pragma once
// The screen reader's arithmetic: which rectangles of the game window it
// reads, the size limits, and how texts are cut. Pure functions.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv3::screen_reader {

struct Size {
  int width = 0;
  int height = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// Rounds to the nearest integer, halves to the even neighbour.
long long round_half_even(double value);

// A client area of 320..16,000 × 200..16,000 pixels can be read; a minimised
// or unmapped window counts as 0 × 0.
bool client_size_usable(Size client);

// The part of the client area in which the game draws its HUD: the full
// height and, on displays wider than 16:9, a centred 16:9 width.
Rect hud_area(const Rect& client);

// One HUD panel a watch mode reads, as fractions of the HUD area.
struct WatchArea {
  std::string_view name;
  double left, top, right, bottom;
};

// Whether a mode takes the watching branch (its text begins with "watch-",
// in any letter case).
bool is_watch_mode(std::string_view mode);

// The areas of a watch mode in reading order (letter case ignored); nothing
// for an unknown watch.
std::optional<std::span<const WatchArea>> watch_areas(std::string_view mode);

// The screen rectangle of a watch area; nothing when it is narrower or lower
// than 16 pixels (the area is then left out).
std::optional<Rect> watch_rect(const Rect& client, const WatchArea& area);

// Whether a mode reads the top-right corner, or an image file (letter case
// ignored); any other reading mode reads the whole client area.
bool is_review_mode(std::string_view mode);
bool is_stats_mode(std::string_view mode);
bool is_image_mode(std::string_view mode);

// The top-right corner that `stats` reads.
Rect stats_crop(const Rect& client);

// Whether a whole client area is too large for `review` (over 16,000,000 pixels).
bool too_large_for_review(Size client);

// The factor HUD areas are enlarged by before recognition: 2 below 700 pixels
// of height (HUD text is small and thin), else 1.
int upscale_factor(int height);

// Image files and decoded images the reading branch accepts.
inline constexpr long long kMaxImageFileBytes = 12'000'000;
bool image_within_reading_limit(Size image);  // at most 10,000 a side and 16,000,000 pixels
bool image_within_preview_limit(Size image);  // at most 16,000 a side

// The recogniser's own size limit: the longer side of an image handed to it
// is brought down to this many pixels (tesseract sets none; time and memory
// grow with the pixels). A 4K capture stays whole.
inline constexpr int kMaxOcrDimension = 4096;
// The size an image is reduced to before recognition (floor of each side);
// the same size when it is within the limit.
Size ocr_size(Size image);

// The preview's size: at most 2,560 pixels wide, each side rounded half to even.
Size preview_size(Size image);
inline constexpr std::size_t kMaxPreviewJpegBytes = 1'200'000;

// The first `units` UTF-16 code units of a UTF-8 text, never splitting a
// character: a character whose surrogate pair would cross the cut is left out.
std::string cut_utf16(std::string_view utf8, std::size_t units);

}  // namespace kv3::screen_reader
