#pragma once
// The one JSON line the screen reader prints, in its four forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv3::screen_reader {

struct Region {
  std::string name;
  std::string text;  // the area's lines joined by a line feed
};

// One recognised line: its words joined by a space, and the box around them
// in pixels of the image that was recognised.
struct Line {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
};

// The lines' texts joined by a line feed.
std::string joined_text(const std::vector<Line>& lines);

inline constexpr std::size_t kMaxRegionUnits = 4'000;
inline constexpr std::size_t kMaxTextUnits = 12'000;

std::string watching_output(const std::string& mode, int64_t sampled_at, const std::vector<Region>& regions,
                            int64_t elapsed_ms);
std::string not_in_front_output(const std::string& mode);
std::string reading_output(const std::string& mode, int64_t sampled_at, const std::vector<Line>& lines,
                           const std::optional<std::string>& preview, int64_t elapsed_ms);
// `message` already carries its " (reader step N)" suffix.
std::string failure_output(const std::string& mode, const std::string& message);

// A failure text with the step at which it was raised.
std::string with_step(const std::string& text, int step);

}  // namespace kv3::screen_reader
