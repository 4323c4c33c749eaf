#pragma once
// Splits a text into lines in one vector pass that also notes, per line,
// whether it holds a "|" and whether it holds bytes outside ASCII. The caller's
// code for each line is inlined into the pass: a Game.log catch-up calls it for
// every line, and a call per line cost as much as the scan itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV3_LINES_AVX2 1
#endif

namespace kv3::game_context {

struct LineMarks {
  bool has_bar = false;    // holds a "|"
  bool non_ascii = false;  // holds a byte outside ASCII
};

namespace lines_detail {

// The plain reading from byte `i` of the line that begins at `from`, for the
// bytes the vector steps leave; returns where the unfinished line begins.
template <class Each>
size_t split_rest(const char* p, size_t n, size_t from, size_t i, LineMarks marks, Each& each) {
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\n') {
      each(std::string_view(p + from, i - from), marks);
      from = i + 1;
      marks = {};
      continue;
    }
    marks.has_bar = marks.has_bar || c == '|';
    marks.non_ascii = marks.non_ascii || static_cast<unsigned char>(c) >= 0x80;
  }
  return from;
}

#if KV3_LINES_AVX2
// Bit i of the result: byte i of the 64 bytes whose halves gave lo and hi.
__attribute__((target("avx2"))) inline uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lo))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// 64 bytes a step from each line's start: the blocks before the line feed
// only gather marks; the block that holds it gives its place and the marks
// before it from 64-bit masks.
template <class Each>
__attribute__((target("avx2"))) size_t split_avx2(const char* p, size_t n, Each& each) {
  const __m256i feed_v = _mm256_set1_epi8('\n'), bar_v = _mm256_set1_epi8('|');
  size_t from = 0, i = 0;
  __m256i bars_seen = _mm256_setzero_si256(), highs_seen = _mm256_setzero_si256();
  while (i + 64 <= n) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i fa = _mm256_cmpeq_epi8(a, feed_v), fb = _mm256_cmpeq_epi8(b, feed_v);
    const __m256i ba = _mm256_cmpeq_epi8(a, bar_v), bb = _mm256_cmpeq_epi8(b, bar_v);
    if (_mm256_movemask_epi8(_mm256_or_si256(fa, fb))) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(mask64(fa, fb)));
      const uint64_t before = (uint64_t{1} << at) - 1;  // at <= 63
      const uint64_t bars_before = mask64(ba, bb) & before;
      const uint64_t highs_before = mask64(a, b) & before;
      const LineMarks marks{_mm256_movemask_epi8(bars_seen) != 0 || bars_before != 0,
                            _mm256_movemask_epi8(highs_seen) != 0 || highs_before != 0};
      each(std::string_view(p + from, i + at - from), marks);
      from = i = i + at + 1;
      bars_seen = highs_seen = _mm256_setzero_si256();
      continue;
    }
    bars_seen = _mm256_or_si256(bars_seen, _mm256_or_si256(ba, bb));
    highs_seen = _mm256_or_si256(highs_seen, _mm256_or_si256(a, b));
    i += 64;
  }
  const LineMarks marks{_mm256_movemask_epi8(bars_seen) != 0, _mm256_movemask_epi8(highs_seen) != 0};
  return split_rest(p, n, from, i, marks, each);
}

inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

#if defined(__SSE2__)
// The same 16 bytes a step, where AVX2 is missing.
template <class Each>
size_t split_sse2(const char* p, size_t n, Each& each) {
  const __m128i feed_v = _mm_set1_epi8('\n'), bar_v = _mm_set1_epi8('|');
  size_t from = 0, i = 0;
  LineMarks marks;
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed_v)));
    const unsigned bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar_v)));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (feeds) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(feeds));
      const unsigned before = (1u << at) - 1;
      marks.has_bar = marks.has_bar || (bars & before) != 0;
      marks.non_ascii = marks.non_ascii || (highs & before) != 0;
      each(std::string_view(p + from, i + at - from), marks);
      from = i = i + at + 1;
      marks = {};
      continue;
    }
    marks.has_bar = marks.has_bar || bars != 0;
    marks.non_ascii = marks.non_ascii || highs != 0;
    i += 16;
  }
  return split_rest(p, n, from, i, marks, each);
}
#endif

}  // namespace lines_detail

// Calls `each(line, marks)` for every complete line of `text` in order, the
// line feed left out, and returns the length of those lines with their feeds
// (where the unfinished rest begins).
template <class Each>
size_t for_each_line(std::string_view text, Each&& each) {
#if KV3_LINES_AVX2
  if (lines_detail::has_avx2()) return lines_detail::split_avx2(text.data(), text.size(), each);
#endif
#if defined(__SSE2__)
  return lines_detail::split_sse2(text.data(), text.size(), each);
#else
  return lines_detail::split_rest(text.data(), text.size(), 0, 0, LineMarks{}, each);
#endif
}

}  // namespace kv3::game_context
