#pragma once
// The few operations both Game.log readers use on a line: notices, bracketed
// values, the line's time and the expected player's landing notice; and the
// companion's two clock operations.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "game_context/text.hpp"
#include "kv3/base/clock.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv3::game_context {

// Strict: a leading "<" without ">" gives no time. Lenient: it offers the rest
// of the line.
enum class TimeForm { Strict, Lenient };

// The event name of a notice ("<time> [Notice] <Name> ..."), none when the
// line is no notice.
std::optional<std::string_view> notice_event_name(std::string_view line);
bool is_notice_event(std::string_view line, std::string_view event);
std::optional<std::string_view> value_in_brackets(std::string_view line, std::string_view key);
std::optional<std::string_view> line_time(std::string_view line, TimeForm form);
// A time text: 20 to 32 bytes beginning "20" and ending "Z".
inline bool is_time_text(std::string_view t) {
  return t.size() >= 20 && t.size() <= 32 && t[0] == '2' && t[1] == '0' && t.back() == 'Z';
}
std::optional<uint64_t> landing_notice_id(std::string_view line, std::string_view expected_handle);
// Unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view digits);

// The notices the readers act on; every other notice is Other.
enum class Notice {
  None,  // not a notice
  Other,
  AccountLoginCharacterStatus,  // "AccountLoginCharacterStatus_Character"
  ChangeServerEnd,  // "Change Server End"
  ChangeServerStart,  // "Change Server Start"
  JoinPU,  // "Join PU"
  LegacyLoginResponse,  // "Legacy login response"
  PlayerSelectedQuantumTarget,  // "Player Selected Quantum Target - Local"
  QuantumDriveArrived,  // "Quantum Drive Arrived - Arrived at Final Destination"
  QueryInventory,  // "Query Inventory"
  RequestLocationInventory,  // "RequestLocationInventory"
  HudNotification,  // "SHUDEvent_OnNotification"
  SystemQuit,  // "SystemQuit"
  UpdateInventoryLocation,  // "Update Inventory Location"
  UpdateShardId,  // "Update Shard Id"
  VehicleControlFlow,  // "Vehicle Control Flow"
  VehicleDestroyed,  // "Vehicle Destroyed"
};
Notice notice_kind(std::string_view event_name);

namespace log_line_detail {
// The first eight bytes of each known event name (the name and its closing
// ">" when shorter), in 32 slots by a multiplicative hash where no two differ.
inline constexpr int kKnownHeadShift = 59;
struct KnownHeads {
  uint64_t factor;
  std::array<uint64_t, 32> slots;
};
extern const KnownHeads kKnownHeads;
inline bool is_known_head(const char* name) {
  uint64_t head;
  std::memcpy(&head, name, sizeof head);
  if constexpr (std::endian::native == std::endian::big) head = __builtin_bswap64(head);
  return kKnownHeads.slots[(head * kKnownHeads.factor) >> kKnownHeadShift] == head;
}
// may_be_known_notice for any line, by the LogLine constructor's steps.
bool may_be_known_notice_read(std::string_view line);
// The game writes a line's time as "<", 24 bytes and ">": what follows it
// begins here.
inline constexpr size_t kGameTimeEnd = 26;
// Bit i: byte i of the 32 at `p` is a ">".
inline uint32_t closes_in_32(const char* p) {
#if defined(__SSE2__)
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, gt))) |
         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, gt))) << 16;
#else
  uint32_t bits = 0;
  for (unsigned i = 0; i < 32; ++i) bits |= static_cast<uint32_t>(p[i] == '>') << i;
  return bits;
#endif
}
}  // namespace log_line_detail

// False only where LogLine(line).kind is surely None or Other: the line is no
// notice, or its event name cannot be one of the kinds above by its first
// eight bytes. Much cheaper than building the LogLine, for the many lines that
// matter to no reader. Inlined: a catch-up asks it of nearly every line. The
// game's own lines ("<time> [Notice] <Name> ...", "<time> [Kind] ...") are
// read at fixed places, the other usual ones ("<time>   text", " text") with
// few branches, since which of them comes next follows no pattern; any other
// is read in full.
__attribute__((always_inline)) inline bool may_be_known_notice(std::string_view line) {
  using namespace log_line_detail;
  const char* p = line.data();
  if (line.size() >= 32) {
    const uint32_t closes = closes_in_32(p);
    const bool timed = p[0] == '<';
    // Most lines: the game's own time, closed by the line's first ">", then
    // " [" and a kind. Every place is fixed, so no read waits on another.
    constexpr size_t kind = kGameTimeEnd + 1, head = kind + 10;  // after " " and after "[Notice] <"
    const uint32_t closes_in_time = closes & ((1u << kGameTimeEnd) - 1);
    if (line.size() >= head + 8 && timed & (closes_in_time == 1u << (kGameTimeEnd - 1)) & (p[kGameTimeEnd] == ' ') &
                                       (p[kind] == '[')) {
      if (std::memcmp(p + kind, "[Notice]", 8) != 0) return false;
      if (std::memcmp(p + kind + 8, " <", 2) == 0) return is_known_head(p + head);
    }
    if (!timed || closes != 0) {
      // The text after the time, or the whole line without one.
      const size_t after = timed ? static_cast<size_t>(__builtin_ctz(closes)) + 1 : 0;
      // Room for up to 7 spaces, "[Notice]", " <" and a head of 8 bytes.
      if (after + 26 <= line.size()) {
        const char* rest = p + after;
        uint64_t word;
        std::memcpy(&word, rest, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        // The leading spaces: bit 7 of each byte that is no space.
        const uint64_t others = word ^ 0x2020202020202020ULL;
        const uint64_t marked = (((others & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | others) & 0x8080808080808080ULL;
        const size_t spaces = marked ? static_cast<size_t>(__builtin_ctzll(marked)) / 8 : 8;
        if (spaces < 8 && !is_ascii_space(rest[spaces])) {
          const bool notice = std::memcmp(rest + spaces, "[Notice]", 8) == 0;
          const bool usual = std::memcmp(rest + spaces + 8, " <", 2) == 0;
          if (!(notice & !usual)) return notice & is_known_head(rest + spaces + 10);
        }
      }
    }
  }
  return may_be_known_notice_read(line);
}

// One line with what every reader step asks of it worked out once.
struct LogLine {
  explicit LogLine(std::string_view line);
  // `may_have_bar` false: the caller knows the line holds no "|".
  LogLine(std::string_view line, bool may_have_bar);
  std::string_view text;
  std::optional<std::string_view> notice;  // event name when the line is a notice
  std::optional<std::string_view> strict_time;
  std::optional<std::string_view> lenient_time;
  // Contains "[ItemNavigation][CL]" and a "|", as every navigation step needs.
  bool item_navigation = false;
  Notice kind = Notice::None;
  bool is(std::string_view event) const { return notice && *notice == event; }
  bool is(Notice k) const { return kind == k; }
};

uint64_t unix_now(const Clock& clock);
std::string format_utc_timestamp(uint64_t unix_seconds);

}  // namespace kv3::game_context
