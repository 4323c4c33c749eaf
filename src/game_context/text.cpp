/*
 * Text helpers that work on bytes and treat them as ASCII or UTF-8. Strict validation, lossy
 * decoding and single-character decoding share one step function, so they agree on what is
 * malformed; where they differ is in stopping at a bad sequence or replacing it. Runs of ASCII are
 * skipped eight bytes at a time before that step is needed. Functions that return a string_view
 * give a part of their input, which must outlive the result.
 */
#include "game_context/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstring>

namespace kv3::game_context {

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool is_handle_text(std::string_view s) {
  return s.size() <= 60 && all_bytes(s, [](char c) { return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '_'; });
}

// Without `close` the result runs to the end of `s`; only a missing `open` gives none.
std::optional<std::string_view> text_between(std::string_view s, std::string_view open, std::string_view close) {
  auto at = s.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = s.substr(at + open.size());
  auto end = rest.find(close);
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

namespace {

// Length of the longest valid prefix of a sequence starting at s[i] (the
// "maximal subpart"), and whether it completes a scalar value.
struct Step {
  // At least 1 even on failure, so a caller that skips by it always moves on.
  size_t length;
  bool complete;
  char32_t value;
};

// Needs `avail` of at least 1, as the first byte is read unchecked. For E2 82 AC the value grows
// from 2 to 0x82 to 0x20AC; E2 82 41 fails at the third byte with length 2, leaving the 41 to be
// read afresh.
inline Step utf8_step(const unsigned char* p, size_t avail) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true, b0};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // The narrowed range applies to the second byte alone: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= avail) return {i, false, 0};
    unsigned char b = p[i];
    if (b < lo || b > hi) return {i, false, 0};
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  return {i, true, value};
}

inline size_t ascii_run(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    // A set top bit marks a byte outside ASCII; the byte loop below then finds its exact place.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

// `i` must lie inside `s`; it moves past the character on success and stays put on failure.
std::optional<char32_t> decode_utf8_at(std::string_view s, size_t& i) {
  auto st = utf8_step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
  if (!st.complete) return std::nullopt;
  i += st.length;
  return st.value;
}

// Does not check `c`, so the caller must pass a valid scalar value. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    i += ascii_run(p + i, n - i);
    if (i >= n) break;
    auto st = utf8_step(p + i, n - i);
    if (!st.complete) return false;
    i += st.length;
  }
  return true;
}

// Puts one U+FFFD for each malformed sequence, not for each byte: 61 E2 82 41 becomes "a", U+FFFD,
// "A". `bytes` must not point into `out`, which may reallocate.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  // Enough for valid input; a replacement takes three bytes and can outgrow it.
  out.reserve(out.size() + n);
  while (i < n) {
    size_t run = ascii_run(p + i, n - i);
    size_t start = i;
    i += run;
    // Copy whole valid stretches at once.
    while (i < n) {
      auto st = utf8_step(p + i, n - i);
      if (!st.complete) break;
      i += st.length;
      i += ascii_run(p + i, n - i);
    }
    out.append(bytes.data() + start, i - start);
    if (i < n) {
      auto st = utf8_step(p + i, n - i);
      out.append("\xEF\xBF\xBD");
      i += st.length;
    }
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    auto c = decode_utf8_at(s, j);
    if (!c || !u_isUWhiteSpace(static_cast<UChar32>(*c))) break;
    i = j;
  }
  s = s.substr(i);
  // Walk back over whole scalar values.
  size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to the likely start of the last character.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    auto c = decode_utf8_at(s, j);
    // `j != end` catches stray continuation bytes: for 20 80 the space decodes but ends before the
    // 80, so nothing is trimmed.
    if (!c || j != end || !u_isUWhiteSpace(static_cast<UChar32>(*c))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string lower_unicode(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  if (ascii) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = ascii_lower(s[i]);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language settings; the byte length
  // may change.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string_view take_chars(std::string_view s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts only where a new character starts: with limit 2, 61 C3 A9 62 is cut before 62,
      // keeping all of C3 A9.
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a continuation byte, which equals the characters only in valid
    // UTF-8.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;  // outside the BMP: a surrogate pair
  }
  return units;
}

}  // namespace kv3::game_context
