#include "game_context/log_line.hpp"

#include <chrono>
#include <cstdio>

#include "game_context/text.hpp"

namespace kv3::game_context {

std::optional<std::string_view> notice_event_name(std::string_view line) {
  if (!line.empty() && line.front() == '<') {
    auto close = line.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    line.remove_prefix(close + 1);
  }
  line = trim_ascii_start(line);
  constexpr std::string_view notice = "[Notice]";
  if (!line.starts_with(notice)) return std::nullopt;
  line = trim_ascii_start(line.substr(notice.size()));
  if (line.empty() || line.front() != '<') return std::nullopt;
  auto close = line.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(1, close - 1);
}

bool is_notice_event(std::string_view line, std::string_view event) {
  auto name = notice_event_name(line);
  return name && *name == event;
}

std::optional<std::string_view> value_in_brackets(std::string_view line, std::string_view key) {
  size_t from = 0;
  while (true) {
    auto at = line.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t open = at + key.size();
    if (open < line.size() && line[open] == '[') {
      auto rest = line.substr(open + 1);
      auto close = rest.find(']');
      return close == std::string_view::npos ? rest : rest.substr(0, close);
    }
    from = at + 1;
  }
}

bool is_time_text(std::string_view t) {
  return t.size() >= 20 && t.size() <= 32 && t.starts_with("20") && t.back() == 'Z';
}

std::optional<std::string_view> line_time(std::string_view line, TimeForm form) {
  if (line.empty() || line.front() != '<') return std::nullopt;
  auto rest = line.substr(1);
  auto close = rest.find('>');
  std::string_view text;
  if (close != std::string_view::npos) {
    text = rest.substr(0, close);
  } else if (form == TimeForm::Lenient) {
    text = rest;
  } else {
    return std::nullopt;
  }
  if (!is_time_text(text)) return std::nullopt;
  return text;
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> landing_notice_id(std::string_view line, std::string_view handle) {
  if (!is_notice_event(line, "Update Inventory Location")) return std::nullopt;
  constexpr std::string_view player = "Player [";
  constexpr std::string_view landing = "] is changing location. Landing [";
  constexpr std::string_view arrow = "] -> [";
  auto at = line.find(player);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + player.size());
  if (rest.size() < handle.size() || !equals_ascii_nocase(rest.substr(0, handle.size()), handle)) return std::nullopt;
  rest.remove_prefix(handle.size());
  if (!rest.starts_with(landing)) return std::nullopt;
  rest.remove_prefix(landing.size());
  auto a = rest.find(arrow);
  if (a == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(a + arrow.size());
  auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto number = parse_unsigned(rest.substr(0, close));
  if (!number || !line_time(line, TimeForm::Strict)) return std::nullopt;
  return number;
}

LogLine::LogLine(std::string_view line)
    : text(line),
      notice(notice_event_name(line)),
      strict_time(line_time(line, TimeForm::Strict)),
      lenient_time(line_time(line, TimeForm::Lenient)),
      item_navigation(contains(line, "[ItemNavigation][CL]")) {}

uint64_t unix_now(const Clock& clock) {
  auto secs = std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string format_utc_timestamp(uint64_t unix_seconds) {
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  int64_t days = static_cast<int64_t>(unix_seconds / 86400);
  uint64_t rem = unix_seconds % 86400;
  days += 719468;
  int64_t era = days / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.000Z", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem / 60 % 60),
                static_cast<unsigned long long>(rem % 60));
  return buf;
}

}  // namespace kv3::game_context
