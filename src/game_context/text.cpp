#include "game_context/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kv3::game_context {

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool is_handle_text(std::string_view s) {
  return s.size() <= 60 && all_bytes(s, [](char c) { return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '_'; });
}

std::optional<std::string_view> text_between(std::string_view s, std::string_view open, std::string_view close) {
  auto at = s.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = s.substr(at + open.size());
  auto end = rest.find(close);
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

namespace {

// The plain reading from byte `i` on, for what the vector steps leave.
LineScan scan_rest(const char* p, size_t n, size_t i, bool bar, bool high) {
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\n') return {i, true, bar, high};
    bar = bar || c == '|';
    high = high || static_cast<unsigned char>(c) >= 0x80;
  }
  return {n, false, bar, high};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KV3_SCAN_AVX2 1
// Bit i of the result: byte i of the 64 bytes whose halves gave lo and hi.
__attribute__((target("avx2"))) inline uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lo))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// The same scan 64 bytes a step, on processors that have AVX2: the blocks
// before the line feed only gather marks; the block that holds it gives its
// place and the marks before it from 64-bit masks, with no further step.
__attribute__((target("avx2"))) LineScan scan_line_avx2(const char* p, size_t n) {
  size_t i = 0;
  const __m256i feed_v = _mm256_set1_epi8('\n'), bar_v = _mm256_set1_epi8('|');
  __m256i bars_seen = _mm256_setzero_si256(), highs_seen = _mm256_setzero_si256();
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i fa = _mm256_cmpeq_epi8(a, feed_v), fb = _mm256_cmpeq_epi8(b, feed_v);
    if (_mm256_movemask_epi8(_mm256_or_si256(fa, fb))) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(mask64(fa, fb)));
      const uint64_t before = (uint64_t{1} << at) - 1;  // at <= 63
      const uint64_t bars = mask64(_mm256_cmpeq_epi8(a, bar_v), _mm256_cmpeq_epi8(b, bar_v)) & before;
      const uint64_t highs = mask64(a, b) & before;
      return {i + at, true, _mm256_movemask_epi8(bars_seen) != 0 || bars != 0,
              _mm256_movemask_epi8(highs_seen) != 0 || highs != 0};
    }
    bars_seen = _mm256_or_si256(bars_seen, _mm256_or_si256(_mm256_cmpeq_epi8(a, bar_v), _mm256_cmpeq_epi8(b, bar_v)));
    highs_seen = _mm256_or_si256(highs_seen, _mm256_or_si256(a, b));
  }
  return scan_rest(p, n, i, _mm256_movemask_epi8(bars_seen) != 0, _mm256_movemask_epi8(highs_seen) != 0);
}
#endif

}  // namespace

LineScan scan_line(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
#if KV3_SCAN_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return scan_line_avx2(p, n);
#endif
  size_t i = 0;
  bool bar = false, high = false;
#if defined(__SSE2__)
  const __m128i feed_v = _mm_set1_epi8('\n'), bar_v = _mm_set1_epi8('|');
  // 64 bytes at a time while no line feed is among them; the flags only
  // need to be known, not where.
  __m128i bars_seen = _mm_setzero_si128(), highs_seen = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    const __m128i feeds = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, feed_v), _mm_cmpeq_epi8(b, feed_v)),
                                       _mm_or_si128(_mm_cmpeq_epi8(c, feed_v), _mm_cmpeq_epi8(d, feed_v)));
    if (_mm_movemask_epi8(feeds)) break;
    bars_seen = _mm_or_si128(bars_seen, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, bar_v), _mm_cmpeq_epi8(b, bar_v)),
                                                     _mm_or_si128(_mm_cmpeq_epi8(c, bar_v), _mm_cmpeq_epi8(d, bar_v))));
    highs_seen = _mm_or_si128(highs_seen, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  bar = _mm_movemask_epi8(bars_seen) != 0;
  high = _mm_movemask_epi8(highs_seen) != 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed_v)));
    const unsigned bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar_v)));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (feeds) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(feeds));
      const unsigned before = (1u << at) - 1;
      return {i + at, true, bar || (bars & before) != 0, high || (highs & before) != 0};
    }
    bar = bar || bars != 0;
    high = high || highs != 0;
  }
#endif
  return scan_rest(p, n, i, bar, high);
}

namespace {

// Length of the longest valid prefix of a sequence starting at s[i] (the
// "maximal subpart"), and whether it completes a scalar value.
struct Step {
  size_t length;
  bool complete;
  char32_t value;
};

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
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<char32_t> decode_utf8_at(std::string_view s, size_t& i) {
  auto st = utf8_step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
  if (!st.complete) return std::nullopt;
  i += st.length;
  return st.value;
}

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

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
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
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    auto c = decode_utf8_at(s, j);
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
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string_view take_chars(std::string_view s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;  // outside the BMP: a surrogate pair
  }
  return units;
}

}  // namespace kv3::game_context
