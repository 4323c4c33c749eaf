/*
 * Builds the reader's result line for each outcome as compact JSON, with keys in the order written
 * here. The four forms share mode, sampledAt and message: message is null for a completed reading,
 * and sampledAt is null when none is reported. Line feeds inside texts are escaped by the
 * serialiser, so the result stays on one line; the caller adds the final line feed.
 */
#include "output.hpp"

#include <nlohmann/json.hpp>

#include "geometry.hpp"

namespace kv3::screen_reader {
namespace {

using Json = nlohmann::ordered_json;

// Compact, UTF-8 as it stands; a byte that is not UTF-8 becomes U+FFFD.
std::string line_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string joined_text(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l.text;
  }
  return out;
}

std::string watching_output(const std::string& mode, int64_t sampled_at, const std::vector<Region>& regions,
                            int64_t elapsed_ms) {
  Json list = Json::array();
  // Each region is cut on its own, before serialising, so JSON escapes do not count towards the
  // limit.
  for (const auto& r : regions) list.push_back({{"name", r.name}, {"text", cut_utf16(r.text, kMaxRegionUnits)}});
  return line_of(
      {{"mode", mode}, {"sampledAt", sampled_at}, {"regions", list}, {"elapsedMs", elapsed_ms}, {"message", nullptr}});
}

std::string not_in_front_output(const std::string& mode) {
  return line_of(
      {{"mode", mode}, {"sampledAt", nullptr}, {"regions", Json::array()}, {"message", "not-foreground"}});
}

std::string reading_output(const std::string& mode, int64_t sampled_at, const std::vector<Line>& lines,
                           const std::optional<std::string>& preview, int64_t elapsed_ms) {
  Json list = Json::array();
  for (const auto& l : lines)
    list.push_back({{"text", l.text}, {"x", l.x}, {"y", l.y}, {"width", l.width}, {"height", l.height}});
  // Only the joined text is cut to kMaxTextUnits; the lines list is written in full. The preview
  // key is present even without a preview, with null as its value.
  return line_of({{"lines", list},
                  {"preview", preview ? Json(*preview) : Json(nullptr)},
                  {"elapsedMs", elapsed_ms},
                  {"text", cut_utf16(joined_text(lines), kMaxTextUnits)},
                  {"mode", mode},
                  {"sampledAt", sampled_at},
                  {"message", nullptr}});
}

std::string failure_output(const std::string& mode, const std::string& message) {
  return line_of({{"text", ""}, {"mode", mode}, {"sampledAt", nullptr}, {"message", message}});
}

// For example, "Unknown screen watch." with step 1 becomes "Unknown screen watch. (reader step
// 1)".
std::string with_step(const std::string& text, int step) {
  return text + " (reader step " + std::to_string(step) + ")";
}

}  // namespace kv3::screen_reader
