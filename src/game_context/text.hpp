#pragma once
// Small text helpers shared by the game companion's readers: ASCII tests and
// trimming for log lines, Unicode-aware trimming and lower-casing for names,
// and UTF-8 decoding that never fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv3/base/text.hpp"

namespace kv3::game_context {

inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

inline std::string_view trim_ascii_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  return s.substr(i);
}
inline std::string_view trim_ascii_end(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && is_ascii_space(s[n - 1])) --n;
  return s.substr(0, n);
}
inline std::string_view trim_ascii(std::string_view s) { return trim_ascii_end(trim_ascii_start(s)); }

bool contains(std::string_view haystack, std::string_view needle);
// Every byte passes `ok`; false for an empty text.
template <class Pred>
bool all_bytes(std::string_view s, Pred ok) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
// 1 to 60 bytes of ASCII letters, digits, spaces, "-" or "_".
bool is_handle_text(std::string_view s);

// The text between the first `open` and the next `close` after it (to the
// end when `close` does not follow); none without `open`.
std::optional<std::string_view> text_between(std::string_view s, std::string_view open, std::string_view close);

// --- Unicode ---
// Decodes one scalar value at s[i]; on a malformed sequence returns nullopt
// and leaves i unchanged.
std::optional<char32_t> decode_utf8_at(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// Replaces every malformed or cut sequence by U+FFFD (maximal subparts, as
// the WHATWG decoder does).
std::string decode_utf8_lossy(std::string_view bytes);
// Appends to `out` instead of returning a new text.
void append_utf8_lossy(std::string& out, std::string_view bytes);
// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s);
// Full Unicode lower-casing (locale independent) of valid UTF-8.
std::string lower_unicode(std::string_view s);
// The first `limit` scalar values of valid UTF-8 (all of it when shorter).
std::string_view take_chars(std::string_view s, size_t limit);
// Number of UTF-16 units the valid UTF-8 text needs.
size_t utf16_length(std::string_view s);

}  // namespace kv3::game_context
