#include "game_context/log_line.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game_context/text.hpp"

namespace kv3::game_context {

namespace {

// The first ">" of a line: it usually closes the line's time, within its
// first 32 bytes.
size_t find_close(std::string_view s) {
  if (s.size() >= 32) {
    if (const uint32_t closes = log_line_detail::closes_in_32(s.data())) return static_cast<size_t>(__builtin_ctz(closes));
    return s.find('>', 32);
  }
  return s.find('>');
}

// The line after its time (all of it when it does not begin with "<"); none
// when the "<" is never closed.
std::optional<std::string_view> after_time(std::string_view line) {
  if (line.empty() || line.front() != '<') return line;
  auto close = find_close(line);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(close + 1);
}

// The text after a line's time from the "<" that opens a notice's event name;
// none when it is no notice.
std::optional<std::string_view> notice_opening(std::string_view rest) {
  constexpr std::string_view kUsual = " [Notice] <";  // the form the game writes, read at once
  if (rest.starts_with(kUsual)) return rest.substr(kUsual.size() - 1);
  rest = trim_ascii_start(rest);
  constexpr std::string_view kNotice = "[Notice]";
  if (!rest.starts_with(kNotice)) return std::nullopt;
  rest = trim_ascii_start(rest.substr(kNotice.size()));
  if (rest.empty() || rest.front() != '<') return std::nullopt;
  return rest;
}

}  // namespace

std::optional<std::string_view> notice_event_name(std::string_view line) {
  auto rest = after_time(line);
  auto opening = rest ? notice_opening(*rest) : std::nullopt;
  if (!opening) return std::nullopt;
  auto close = opening->find('>');
  if (close == std::string_view::npos) return std::nullopt;
  return opening->substr(1, close - 1);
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

namespace {

struct NamedNotice {
  std::string_view name;
  Notice kind;
};
constexpr NamedNotice kNotices[] = {
    {"AccountLoginCharacterStatus_Character", Notice::AccountLoginCharacterStatus},
    {"Change Server End", Notice::ChangeServerEnd},
    {"Change Server Start", Notice::ChangeServerStart},
    {"Join PU", Notice::JoinPU},
    {"Legacy login response", Notice::LegacyLoginResponse},
    {"Player Selected Quantum Target - Local", Notice::PlayerSelectedQuantumTarget},
    {"Quantum Drive Arrived - Arrived at Final Destination", Notice::QuantumDriveArrived},
    {"Query Inventory", Notice::QueryInventory},
    {"RequestLocationInventory", Notice::RequestLocationInventory},
    {"SHUDEvent_OnNotification", Notice::HudNotification},
    {"SystemQuit", Notice::SystemQuit},
    {"Update Inventory Location", Notice::UpdateInventoryLocation},
    {"Update Shard Id", Notice::UpdateShardId},
    {"Vehicle Control Flow", Notice::VehicleControlFlow},
    {"Vehicle Destroyed", Notice::VehicleDestroyed},
};

// The first eight bytes a known event name puts after its "<": the name and
// its closing ">" when shorter.
constexpr uint64_t name_head(std::string_view name) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = i < name.size() ? name[i] : i == name.size() ? '>' : '\0';
    head |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * i);
  }
  return head;
}
constexpr size_t kShortestName = [] {
  size_t shortest = 64;
  for (const auto& n : kNotices) shortest = std::min(shortest, n.name.size());
  return shortest;
}();
static_assert(kShortestName >= 7, "a name of fewer than seven bytes has no eight-byte head");

// The known heads by a multiplicative hash, found at compile time, into 32
// slots where no two differ.
constexpr int kHashShift = log_line_detail::kKnownHeadShift;
constexpr bool spreads(uint64_t factor) {
  std::array<uint64_t, 32> slots{};
  for (const auto& n : kNotices) {
    const uint64_t head = name_head(n.name);
    uint64_t& slot = slots[(head * factor) >> kHashShift];
    if (slot != 0 && slot != head) return false;
    slot = head;
  }
  return true;
}
constexpr log_line_detail::KnownHeads known_heads() {
  log_line_detail::KnownHeads heads{0x9E3779B97F4A7C15ULL, {}};
  while (!spreads(heads.factor)) heads.factor += 0x2545F4914F6CDD1EULL;  // stays odd
  for (const auto& n : kNotices) heads.slots[(name_head(n.name) * heads.factor) >> kHashShift] = name_head(n.name);
  return heads;
}

}  // namespace

constinit const log_line_detail::KnownHeads log_line_detail::kKnownHeads = known_heads();

// The LogLine constructor's steps up to the event name, which is then judged
// by its first eight bytes, read in the order name_head builds them.
bool log_line_detail::may_be_known_notice_read(std::string_view line) {
  auto rest = after_time(line);
  auto opening = rest ? notice_opening(*rest) : std::nullopt;
  if (!opening) return false;
  const auto name = opening->substr(1);
  if (name.size() < 8) return true;  // too short to judge here
  return is_known_head(name.data());
}

Notice notice_kind(std::string_view event_name) {
  // Most names differ in length: compare only those of the same length.
  static const auto by_length = [] {
    std::array<std::vector<NamedNotice>, 64> table{};
    for (const auto& n : kNotices) table[n.name.size()].push_back(n);
    return table;
  }();
  if (event_name.size() >= by_length.size()) return Notice::Other;
  for (const auto& n : by_length[event_name.size()])
    if (n.name == event_name) return n.kind;
  return Notice::Other;
}

// One scan for what notice_event_name and both forms of line_time find.
LogLine::LogLine(std::string_view line) : LogLine(line, true) {}

LogLine::LogLine(std::string_view line, bool may_have_bar) : text(line) {
  std::string_view rest = line;
  if (!line.empty() && line.front() == '<') {
    auto close = find_close(line);
    if (close == std::string_view::npos) {
      if (is_time_text(line.substr(1))) lenient_time = line.substr(1);
      rest = {};
    } else {
      auto time = line.substr(1, close - 1);
      if (is_time_text(time)) {
        // Each from `time` itself: copying one optional into the other reads
        // back a 16-byte value just written as two halves, which stalls.
        strict_time = time;
        lenient_time = time;
      }
      rest = line.substr(close + 1);
    }
  }
  if (auto opening = notice_opening(rest)) {
    auto close = find_close(*opening);
    if (close != std::string_view::npos) {
      notice = opening->substr(1, close - 1);
      kind = notice_kind(*notice);
    }
  }
  item_navigation = may_have_bar && line.find('|') != std::string_view::npos && contains(line, "[ItemNavigation][CL]");
}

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
