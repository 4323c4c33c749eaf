#pragma once
// Splits a text into lines in one vector pass that also notes, per line,
// whether it holds a "|" and whether it holds bytes outside ASCII. The text
// is read 64 bytes a step into bit masks of its line feeds and marks, each
// byte once; the caller's code for each line is inlined into the pass: a
// Game.log catch-up calls it for every line, and a call per line cost as much
// as the scan itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV3_LINES_AVX 1
#endif

namespace kv3::game_context {

struct LineMarks {
  bool has_bar = false;    // holds a "|"
  bool non_ascii = false;  // holds a byte outside ASCII
};

namespace lines_detail {

// Where the split stands: the start of the unfinished line, and one past the
// last "|" and the last byte outside ASCII seen (0 for none). A line that
// begins at `from` holds a mark when the mark's end lies past `from`.
struct Split {
  size_t from = 0, bar_end = 0, high_end = 0;
  LineMarks marks() const { return {bar_end > from, high_end > from}; }
};

// One past the highest set bit of `bits` (not 0), counted from `base`.
inline size_t end_of_last(size_t base, uint64_t bits) { return base + 64 - static_cast<size_t>(__builtin_clzll(bits)); }

// The lines that end in the 64 bytes at `base`, from the bit masks of their
// line feeds, "|" and bytes outside ASCII (bit i: byte base + i).
template <class Each>
__attribute__((always_inline)) inline void lines_of_block(const char* p, size_t base, uint64_t feeds, uint64_t bars, uint64_t highs, Split& s,
                           Each& each) {
  if ((bars | highs) == 0) {  // nearly every block: the marks stay as they are
    for (; feeds; feeds &= feeds - 1) {
      const size_t end = base + static_cast<size_t>(__builtin_ctzll(feeds));
      each(std::string_view(p + s.from, end - s.from), s.marks());
      s.from = end + 1;
    }
    return;
  }
  for (; feeds; feeds &= feeds - 1) {
    const unsigned at = static_cast<unsigned>(__builtin_ctzll(feeds));
    const uint64_t before = (uint64_t{1} << at) - 1;
    if (bars & before) s.bar_end = end_of_last(base, bars & before);
    if (highs & before) s.high_end = end_of_last(base, highs & before);
    each(std::string_view(p + s.from, base + at - s.from), s.marks());
    s.from = base + at + 1;
  }
  if (bars) s.bar_end = end_of_last(base, bars);
  if (highs) s.high_end = end_of_last(base, highs);
}

// The plain reading of the bytes from `i` that the vector steps leave;
// returns where the unfinished line begins.
template <class Each>
size_t split_rest(const char* p, size_t n, size_t i, Split s, Each& each) {
  LineMarks marks = s.marks();
  size_t from = s.from;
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

// The bit masks of 64 bytes: bit i is byte i.
struct BlockMasks {
  uint64_t feeds, bars, highs;
};

// The text is read in runs of up to 16 blocks: first the masks of the run,
// then its lines. The per-line code holds calls (for the lines that matter);
// kept apart from them, the vector loop keeps its registers. Most blocks hold
// no line feed and no mark: the masks of a run come with a bit per block
// (bit b: block b) that is set where the block holds any, and only those
// blocks are visited.
inline constexpr size_t kRunBlocks = 16;

template <class Masks, class Each>
__attribute__((always_inline)) inline size_t split_runs(const char* p, size_t n, Each& each, Masks masks_of_run) {
  Split s;
  size_t base = 0;
  BlockMasks run[kRunBlocks];
  while (n - base >= 64) {
    const size_t blocks = std::min(kRunBlocks, (n - base) / 64);
    for (uint32_t busy = masks_of_run(p + base, blocks, run); busy; busy &= busy - 1) {
      const unsigned b = static_cast<unsigned>(__builtin_ctz(busy));
      lines_of_block(p, base + 64 * b, run[b].feeds, run[b].bars, run[b].highs, s, each);
    }
    base += 64 * blocks;
  }
  return split_rest(p, n, base, s, each);
}

// The bit of a block in a run's busy bits: set when any of its masks is.
inline uint32_t busy_bit(const BlockMasks& m, size_t b) {
  return static_cast<uint32_t>((m.feeds | m.bars | m.highs) != 0) << b;
}

#if KV3_LINES_AVX
__attribute__((target("avx512bw"))) inline uint32_t masks_avx512(const char* p, size_t blocks, BlockMasks* out) {
  const __m512i feed_v = _mm512_set1_epi8('\n'), bar_v = _mm512_set1_epi8('|');
  uint32_t busy = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const __m512i v = _mm512_loadu_si512(p + 64 * b);
    const __mmask64 feeds = _mm512_cmpeq_epi8_mask(v, feed_v), bars = _mm512_cmpeq_epi8_mask(v, bar_v),
                    highs = _mm512_movepi8_mask(v);
    out[b] = {feeds, bars, highs};
    busy |= static_cast<uint32_t>(!_kortestz_mask64_u8(_kor_mask64(feeds, bars), highs)) << b;
  }
  return busy;
}

// Bit i of the result: byte i of the 64 bytes whose halves gave lo and hi.
__attribute__((target("avx2"))) inline uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lo))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

__attribute__((target("avx2"))) inline uint32_t masks_avx2(const char* p, size_t blocks, BlockMasks* out) {
  const __m256i feed_v = _mm256_set1_epi8('\n'), bar_v = _mm256_set1_epi8('|');
  uint32_t busy = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * b));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * b + 32));
    out[b] = {mask64(_mm256_cmpeq_epi8(lo, feed_v), _mm256_cmpeq_epi8(hi, feed_v)),
              mask64(_mm256_cmpeq_epi8(lo, bar_v), _mm256_cmpeq_epi8(hi, bar_v)), mask64(lo, hi)};
    busy |= busy_bit(out[b], b);
  }
  return busy;
}

template <class Each>
size_t split_avx512(const char* p, size_t n, Each& each) {
  return split_runs(p, n, each, masks_avx512);
}

template <class Each>
size_t split_avx2(const char* p, size_t n, Each& each) {
  return split_runs(p, n, each, masks_avx2);
}

enum class Vector { None, Avx2, Avx512 };
inline Vector best_vector() {
  static const Vector best = __builtin_cpu_supports("avx512bw") ? Vector::Avx512
                             : __builtin_cpu_supports("avx2")   ? Vector::Avx2
                                                                : Vector::None;
  return best;
}
#endif

#if defined(__SSE2__)
// Where AVX2 is missing: the 64 bytes in four steps of 16.
inline uint32_t masks_sse2(const char* p, size_t blocks, BlockMasks* out) {
  const __m128i feed_v = _mm_set1_epi8('\n'), bar_v = _mm_set1_epi8('|');
  uint32_t busy = 0;
  for (size_t b = 0; b < blocks; ++b) {
    BlockMasks m{0, 0, 0};
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 * b + 16 * k));
      m.feeds |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed_v)))) << (16 * k);
      m.bars |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar_v)))) << (16 * k);
      m.highs |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
    }
    out[b] = m;
    busy |= busy_bit(m, b);
  }
  return busy;
}

template <class Each>
size_t split_sse2(const char* p, size_t n, Each& each) {
  return split_runs(p, n, each, masks_sse2);
}
#endif

}  // namespace lines_detail

// Calls `each(line, marks)` for every complete line of `text` in order, the
// line feed left out, and returns the length of those lines with their feeds
// (where the unfinished rest begins).
template <class Each>
size_t for_each_line(std::string_view text, Each&& each) {
#if KV3_LINES_AVX
  switch (lines_detail::best_vector()) {
    case lines_detail::Vector::Avx512: return lines_detail::split_avx512(text.data(), text.size(), each);
    case lines_detail::Vector::Avx2: return lines_detail::split_avx2(text.data(), text.size(), each);
    case lines_detail::Vector::None: break;
  }
#endif
#if defined(__SSE2__)
  return lines_detail::split_sse2(text.data(), text.size(), each);
#else
  return lines_detail::split_rest(text.data(), text.size(), 0, lines_detail::Split{}, each);
#endif
}

}  // namespace kv3::game_context
