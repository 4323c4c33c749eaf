// The command replies, made from the reader's output line: every key stands,
// with null for what the reader did not give in the expected form.
#include <array>

#include "game_context/text.hpp"
#include "game_screen/commands.hpp"

namespace kv3::game_screen {
namespace {

using lib::Json;

// The three text limits count Unicode scalar values, as cut() applies them; the preview limit
// counts bytes and includes the prefix.
constexpr size_t kMaxText = 12'000;
constexpr size_t kMaxMessage = 240;
constexpr size_t kMaxAreaText = 4'000;
constexpr std::string_view kPreviewPrefix = "data:image/jpeg;base64,";
constexpr size_t kMaxPreviewBytes = 1'700'000;
constexpr std::array<std::string_view, 3> kAreaNames{"scan", "cargo", "target"};

// A reader that is no object and a missing key both give the shared null, so callers need only
// test the type. Otherwise the reference points into `reader` and is valid only as long as that
// value is.
const Json& member(const Json& reader, const char* key) {
  static const Json absent;
  if (!reader.is_object()) return absent;
  auto it = reader.find(key);
  return it == reader.end() ? absent : *it;
}

std::string cut(const std::string& text, size_t chars) {
  return std::string(game_context::take_chars(text, chars));
}

// A whole number of zero or more, else null.
lib::Reply non_negative_integer(const Json& value) {
  // Tested first because is_number_integer() also holds for unsigned values, and one above the
  // int64_t range would not survive the signed read below. A fraction such as 1.5 passes neither
  // test and gives null.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  return nullptr;
}

lib::Reply message_of(const Json& reader) {
  const Json& message = member(reader, "message");
  return message.is_string() ? lib::Reply(cut(message.get<std::string>(), kMaxMessage)) : lib::Reply(nullptr);
}

}  // namespace

lib::Reply screen_reading(std::string_view mode, const Json& reader) {
  const Json& text = member(reader, "text");
  const Json& lines = member(reader, "lines");
  const Json& preview = member(reader, "preview");
  // Only the type, the length and the prefix are checked; the base64 data after the prefix is
  // passed on without being decoded. A preview over the limit is dropped whole, since a cut image
  // would be of no use.
  const bool preview_ok = preview.is_string() && preview.get_ref<const std::string&>().size() >= kPreviewPrefix.size() &&
                          preview.get_ref<const std::string&>().size() <= kMaxPreviewBytes &&
                          preview.get_ref<const std::string&>().starts_with(kPreviewPrefix);
  lib::Reply reply = lib::Reply::object();
  // Unlike the other keys, a missing or mistyped text becomes an empty string, not null.
  reply["text"] = text.is_string() ? cut(text.get<std::string>(), kMaxText) : std::string();
  reply["mode"] = mode;
  reply["sampledAt"] = non_negative_integer(member(reader, "sampledAt"));
  reply["message"] = message_of(reader);
  reply["lines"] = lines;  // passed on whatever its shape (null when absent)
  reply["preview"] = preview_ok ? lib::Reply(preview) : lib::Reply(nullptr);
  reply["elapsedMs"] = non_negative_integer(member(reader, "elapsedMs"));
  return reply;
}

// Takes a list of regions or one region standing alone; any other shape, null included, gives an
// empty array. Accepted regions keep their order, and a repeated name is kept each time.
lib::Reply filter_screen_areas(const Json& regions) {
  lib::Reply areas = lib::Reply::array();
  const auto take = [&](const Json& region) {
    if (!region.is_object()) return;
    auto name = region.find("name");
    if (name == region.end() || !name->is_string()) return;
    const auto& text = name->get_ref<const std::string&>();
    if (std::find(kAreaNames.begin(), kAreaNames.end(), text) == kAreaNames.end()) return;
    auto body = region.find("text");
    lib::Reply area = lib::Reply::object();
    area["name"] = text;
    // An area with a known name stays in the reply even without usable text, which then reads as
    // empty.
    area["text"] = body != region.end() && body->is_string() ? cut(body->get<std::string>(), kMaxAreaText) : "";
    areas.push_back(std::move(area));
  };
  if (regions.is_array())
    for (const auto& region : regions) take(region);
  else if (regions.is_object())
    take(regions);
  return areas;
}

// `view` comes from the caller and is not compared with anything in the reader's output. Missing
// regions still yield an array, so `areas` is never null.
lib::Reply screen_watch_result(std::string_view view, const Json& reader) {
  lib::Reply reply = lib::Reply::object();
  reply["view"] = view;
  reply["sampledAt"] = non_negative_integer(member(reader, "sampledAt"));
  reply["areas"] = filter_screen_areas(member(reader, "regions"));
  reply["message"] = message_of(reader);
  return reply;
}

}  // namespace kv3::game_screen
