/*
 * Checks the reading of game log lines, from raw bytes to notices, times and ids, mostly against
 * tables of expected results. Where a fast path exists it is held against a slower twin: the cheap
 * notice test against the full reading, and each line splitter against a plain search. The
 * splitters share one function-pointer type, so the same texts run through whichever variants the
 * build and the processor support. The remaining cases fix the edges of timestamps, landing ids,
 * clocks and UTF-8 handling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "game_context/lines.hpp"
#include "game_context/log_line.hpp"
#include "game_context/text.hpp"

namespace kv3::game_context {

// The event name has to match in full up to its closing bracket, so "Join PUX" and an unclosed
// "Join PU" both fail. The time may be missing altogether, but one that is opened has to be closed
// before the notice tag.
TEST(GameLogLine, NoticeEvents) {
  const struct {
    const char* line;
    const char* event;
    bool notice;
  } cases[] = {
      {"<2025-04-19T08:06:17.596Z> [Notice] <Join PU> shard[pub_x]", "Join PU", true},
      {"<2025-04-19T08:06:17.596Z>   [Notice]   <Join PU> x", "Join PU", true},
      {"[Notice] <Join PU> no time at all", "Join PU", true},
      {"<2025-04-19T08:06:17.596Z> [Notice] <Join PUX> x", "Join PU", false},
      {"<2025-04-19T08:06:17.596Z> [Notice] <Join PU x", "Join PU", false},
      {"<2025-04-19T08:06:17.596Z [Notice] <Join PU> x", "Join PU", false},  // "<" never closed before the notice
      {"<2025-04-19T08:06:17.596Z> [Error] <Join PU> x", "Join PU", false},
      {"<no closing bracket [Notice] <Join PU", "Join PU", false},
      {"<2025-04-19T08:06:17.596Z> [+] [CIG] {Join PU} [0]", "Join PU", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_notice_event(c.line, c.event), c.notice) << c.line;
}

// The cheap test never turns away a notice of a known kind, in any shape the
// full reading accepts, and turns away the lines that matter to no reader.
TEST(GameLogLine, KnownNoticeTest) {
  const std::string known[] = {"AccountLoginCharacterStatus_Character",
                               "Change Server End",
                               "Change Server Start",
                               "Join PU",
                               "Legacy login response",
                               "Player Selected Quantum Target - Local",
                               "Quantum Drive Arrived - Arrived at Final Destination",
                               "Query Inventory",
                               "RequestLocationInventory",
                               "SHUDEvent_OnNotification",
                               "SystemQuit",
                               "Update Inventory Location",
                               "Update Shard Id",
                               "Vehicle Control Flow",
                               "Vehicle Destroyed"};
  const std::string time = "<2025-04-19T08:06:17.596Z>";
  for (const auto& name : known) {
    // Four shapes for each name: the usual spacing, a tab and doubled spaces with nothing after
    // the name, no time, and no spaces at all.
    for (const auto& line : {time + " [Notice] <" + name + "> x", time + "\t [Notice]  <" + name + ">",
                             "[Notice] <" + name + "> no time", time + "[Notice]<" + name + ">"}) {
      // Stops at a name the full reading files under Other, because the cheap test may rightly
      // turn such a line away and the next check would prove nothing.
      ASSERT_NE(LogLine(line).kind, Notice::Other) << line;
      EXPECT_TRUE(may_be_known_notice(line)) << line;
    }
  }
  const struct {
    std::string line;
    // False is a firm answer, true only means the line deserves the full reading. That is why an
    // unknown name that shares its head with a known one may still be true.
    bool may;
  } cases[] = {
      {time + " [Notice] <Connection Flow> x", false},
      {time + " [Notice] <Join PUX> x", false},
      {time + " [Notice] <RequestInventory> x", false},
      {time + " [Error] <Join PU> x", false},
      {time + "   planet cells:   12", false},
      {"<no closing bracket [Notice] <Join PU", false},
      {"User Login Success - Handle[Jon_Arris]", false},  // no notice: the parser looks for logins itself
      {"", false},
      {time + " [Notice] <Change Server Middle> x", true},  // the head of a known name
      {time + " [Notice] <Join", true},                     // too short to judge
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_be_known_notice(c.line), c.may) << c.line;
    const Notice kind = LogLine(c.line).kind;
    // Checked in one direction only: a line turned away must have no known kind, while a line let
    // through may turn out to be anything.
    if (!c.may) {
      EXPECT_TRUE(kind == Notice::None || kind == Notice::Other) << c.line;
    }
  }
}

// The inlined reading of the usual shapes gives what the full reading gives,
// for each spacing around "[Notice]", with the game's time, a time past 32
// bytes, a ">" where the game's time ends that does not end one, or none, and
// for every length the line is cut to near its end.
TEST(GameLogLine, KnownNoticeTestAgreesWithTheFullReading) {
  // The usual time with its brackets takes 26 bytes, so its closing bracket sits at index 25. The
  // third prefix keeps that length but has an earlier bracket at index 5, and the fifth is 42
  // bytes long.
  const std::string prefixes[] = {"",
                                  "<2025-04-19T08:06:17.596Z>",
                                  "<2025>04-19T08:06:17.596Z>",  // the first ">" before the usual place
                                  "x2025-04-19T08:06:17.596Z>",  // the usual ">" without a time
                                  "<" + std::string(40, '2') + ">",
                                  "<no close"};
  const std::string gaps[] = {"", " ", "   ", "\t", "       ", "        ", " \t"};
  const std::string tags[] = {"[Notice]", "[Error]", "[Notic", "text"};
  const std::string openings[] = {" <", "<", "  <", "\t<", " x"};
  const std::string names[] = {"Join PU", "Update Inventory Location", "Connection Flow", "Join PUX", "Join"};
  const std::string ends[] = {">", "> " + std::string(40, 'y')};
  size_t kept = 0;
  for (const auto& prefix : prefixes)
    for (const auto& gap : gaps)
      for (const auto& tag : tags)
        for (const auto& opening : openings)
          for (const auto& name : names)
            for (const auto& end : ends) {
              const std::string whole = prefix + gap + tag + opening + name + end;
              // The second bound keeps the subtraction below from wrapping under zero on short
              // lines. With the one-byte ending, cuts reach back through the name and into the
              // tag; with the long ending, 30 bytes still leave part of the filler.
              for (size_t cut = 0; cut <= 30 && cut <= whole.size(); ++cut) {
                // The view shortens the line without copying it, so the cut bytes still lie just
                // behind its end. A fast path that looked too far could then see them and disagree
                // with the full reading.
                const std::string_view line = std::string_view(whole).substr(0, whole.size() - cut);
                const bool may = may_be_known_notice(line);
                ASSERT_EQ(may, log_line_detail::may_be_known_notice_read(line)) << line;
                const Notice kind = LogLine(line).kind;
                if (!may) {
                  ASSERT_TRUE(kind == Notice::None || kind == Notice::Other) << line;
                }
                kept += may;
              }
            }
  // Guards against an empty victory: if both readings turned every line away, the comparisons
  // above would still pass.
  EXPECT_GT(kept, 0u);
}

// The key counts only when the bracket follows it directly, so "xHandle [no]" is passed over and
// the search goes on. Empty brackets give an empty value, not a missing one, and an unclosed
// bracket gives the rest of the line.
TEST(GameLogLine, ValueInBrackets) {
  EXPECT_EQ(value_in_brackets("User Login Success - Handle[Jon_Arris] - Time[1]", "Handle"), "Jon_Arris");
  EXPECT_EQ(value_in_brackets("xHandle [no] Handle[yes]", "Handle"), "yes");
  EXPECT_EQ(value_in_brackets("Handle[open to the end", "Handle"), "open to the end");
  EXPECT_EQ(value_in_brackets("Handle[]", "Handle"), "");
  EXPECT_FALSE(value_in_brackets("Handle Jon", "Handle"));
}

TEST(GameLogLine, LineTimes) {
  const struct {
    const char* line;
    // The two forms differ only where the closing bracket is missing, which the lenient one
    // forgives. Both refuse a time under 20 bytes, one that does not begin with 20, and one
    // without the final Z.
    std::optional<std::string_view> strict, lenient;
  } cases[] = {
      {"<2025-04-19T08:06:17.596Z> text", "2025-04-19T08:06:17.596Z", "2025-04-19T08:06:17.596Z"},
      {"<2025-04-19T08:06:17.596Z", std::nullopt, "2025-04-19T08:06:17.596Z"},
      {"<2025-04-19T8:06:17Z> 19 bytes", std::nullopt, std::nullopt},
      {"<2025-04-19T08:06:17Z> 20 bytes", "2025-04-19T08:06:17Z", "2025-04-19T08:06:17Z"},
      {"<2025-04-19T08:06:17.5Z> 21 bytes", "2025-04-19T08:06:17.5Z", "2025-04-19T08:06:17.5Z"},
      {"<1925-04-19T08:06:17.596Z> begins 19", std::nullopt, std::nullopt},
      {"<2025-04-19T08:06:17.596> no Z", std::nullopt, std::nullopt},
      {"2025-04-19T08:06:17.596Z no bracket", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_time(c.line, TimeForm::Strict), c.strict) << c.line;
    EXPECT_EQ(line_time(c.line, TimeForm::Lenient), c.lenient) << c.line;
  }
}

TEST(GameLogLine, LandingNotices) {
  auto line = [](std::string player, std::string number, std::string time = "<2026-06-15T13:20:48.362Z> ") {
    // The other bracketed numbers are fixed at 0 and 5, so a reader that picked the wrong pair
    // could not return the 810966700 or 7 expected below.
    return time + "[Notice] <Update Inventory Location> Player [" + player +
           "] is changing location. Landing [0] -> [" + number + "]. Location [0] -> [5]. Pending [0]";
  };
  EXPECT_EQ(landing_notice_id(line("TypicallyBrit_ish", "810966700"), "TypicallyBrit_ish"), 810966700u);
  EXPECT_EQ(landing_notice_id(line("TYPICALLYBRIT_ISH", "+7"), "typicallybrit_ish"), 7u);
  // The largest 64-bit value is still an id; one more, two checks down, has to be refused instead
  // of wrapping to 0.
  EXPECT_EQ(landing_notice_id(line("Me", "18446744073709551615"), "Me"), UINT64_MAX);
  EXPECT_FALSE(landing_notice_id(line("Someone", "5"), "Me"));
  EXPECT_FALSE(landing_notice_id(line("Me", "18446744073709551616"), "Me"));
  EXPECT_FALSE(landing_notice_id(line("Me", ""), "Me"));
  EXPECT_FALSE(landing_notice_id(line("Me", "+"), "Me"));
  // A landing without a time is refused, as is one whose time is never closed, even though the
  // player and number are good.
  EXPECT_FALSE(landing_notice_id(line("Me", "5", ""), "Me"));
  EXPECT_FALSE(landing_notice_id(line("Me", "5", "<2026-06-15T13:20:48.362Z "), "Me"));
}

TEST(GameLogLine, UtcTimestamps) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00.000Z");
  // The year 2000 divides by 400 and so keeps its leap day, unlike other century years such as
  // 1900.
  EXPECT_EQ(format_utc_timestamp(951782400), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(format_utc_timestamp(1745049977), "2025-04-19T08:06:17.000Z");
  EXPECT_EQ(format_utc_timestamp(253402300799), "9999-12-31T23:59:59.000Z");
  // One second after the last four-digit year the text grows by a byte, so its length cannot be
  // taken as fixed.
  EXPECT_EQ(format_utc_timestamp(253402300800), "10000-01-01T00:00:00.000Z");

  // The 999 milliseconds are dropped, not rounded up to the next second.
  ManualClock clock(Clock::Wall::time_point(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(unix_now(clock), 1'700'000'000u);
  // Times before 1970 clamp to 0; a plain conversion of -5 to an unsigned type would give a huge
  // number.
  ManualClock before_epoch(Clock::Wall::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_now(before_epoch), 0u);
}

TEST(GameText, LossyDecodingReplacesEachBadSequence) {
  const struct {
    // Some literals are split before a "b" because a hex escape takes in every hex digit that
    // follows, and "\xFFb" would be read as one oversized escape.
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // cut at the end: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                    // cut in the middle
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
}

// A limit of 2 keeps three bytes here, since the accented letter takes two and is never cut in
// half. A limit beyond the end returns the whole text.
TEST(GameText, TakeCharsCountsScalarValues) {
  EXPECT_EQ(take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(take_chars("abc", 5), "abc");
  EXPECT_EQ(take_chars("abc", 0), "");
  // The first two characters take one UTF-16 unit each and the emoji needs a surrogate pair, which
  // makes 4.
  EXPECT_EQ(utf16_length("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);
}

}  // namespace kv3::game_context

namespace kv3::game_context {

// Each split against a plain reading, for line ends and marks at every place
// around its 16-, 32- and 64-byte blocks, with a whole block after the line
// feed or nothing (the line end then falls in the last bytes), a text that
// ends without a line feed, and texts of many short lines.
TEST(GameText, LineSplitFindsEndsAndMarks) {
  struct Line {
    // An owned copy, so that results can be compared by content after the splitter has returned.
    std::string text;
    bool has_bar, non_ascii;
    bool operator==(const Line&) const = default;
  };
  struct Split {
    std::vector<Line> lines;
    // Offset just past the last line feed, where an unfinished line would begin; it stays 0 when
    // there is no line feed.
    size_t rest = 0;
  };
  // The reference answer. For "ab\nc" it gives the single line "ab" and a rest of 3; the
  // unfinished "c" is not reported as a line.
  auto plain = [](std::string_view text) {
    Split out;
    size_t from = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', from)) {
      auto line = text.substr(from, end - from);
      out.lines.push_back({std::string(line), line.find('|') != std::string_view::npos,
                           std::any_of(line.begin(), line.end(), [](char c) { return c & 0x80; })});
      from = end + 1;
    }
    out.rest = from;
    return out;
  };
  using Splitter = size_t (*)(std::string_view, std::vector<Line>&);
  std::vector<std::pair<const char*, Splitter>> splitters{{"chosen", [](std::string_view t, std::vector<Line>& out) {
    return for_each_line(t, [&](std::string_view l, LineMarks m) { out.push_back({std::string(l), m.has_bar, m.non_ascii}); });
  }}};
#if defined(__SSE2__)
  // No processor check is needed here: the macro means the whole build already assumes SSE2.
  splitters.emplace_back("sse2", [](std::string_view t, std::vector<Line>& out) {
    auto each = [&](std::string_view l, LineMarks m) { out.push_back({std::string(l), m.has_bar, m.non_ascii}); };
    return lines_detail::split_sse2(t.data(), t.size(), each);
  });
#endif
#if KV3_LINES_AVX
  // The build macro only says that the code was compiled in. Without asking the processor as well,
  // an older machine would stop on an illegal instruction.
  if (__builtin_cpu_supports("avx2"))
    splitters.emplace_back("avx2", [](std::string_view t, std::vector<Line>& out) {
      auto each = [&](std::string_view l, LineMarks m) { out.push_back({std::string(l), m.has_bar, m.non_ascii}); };
      return lines_detail::split_avx2(t.data(), t.size(), each);
    });
  if (__builtin_cpu_supports("avx512bw"))
    splitters.emplace_back("avx512", [](std::string_view t, std::vector<Line>& out) {
      auto each = [&](std::string_view l, LineMarks m) { out.push_back({std::string(l), m.has_bar, m.non_ascii}); };
      return lines_detail::split_avx512(t.data(), t.size(), each);
    });
#endif
  splitters.emplace_back("plain", [](std::string_view t, std::vector<Line>& out) {
    auto each = [&](std::string_view l, LineMarks m) { out.push_back({std::string(l), m.has_bar, m.non_ascii}); };
    // Starting at offset 0 with a fresh state makes the routine for the last bytes handle the
    // whole text, so it is tested at lengths beyond a block too.
    return lines_detail::split_rest(t.data(), t.size(), 0, lines_detail::Split{}, each);
  });
  for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 200}) {
    // -1 means no mark. For length 16, marks 0 to 15 fall in the line, 16 is the line feed itself
    // and is skipped, and 17 to 19 fall in the text after it, where they must not be credited to
    // the first line.
    for (int mark = -1; mark <= static_cast<int>(length) + 3; ++mark) {
      // The 70 trailing bytes are more than the widest 64-byte block, while 0 makes the line feed
      // the last byte of the text.
      for (auto [c, after] : {std::pair{'|', 70}, {'\xC3', 70}, {'|', 0}, {'\xC3', 0}}) {
        std::string text(length, 'a');
        text += '\n';
        text += std::string(static_cast<size_t>(after), 'b');
        // The sign is tested before the cast, as -1 would otherwise become a huge index. Marks
        // past the end are dropped, which happens when nothing follows the line feed.
        if (mark >= 0 && static_cast<size_t>(mark) < text.size() && text[mark] != '\n') text[mark] = c;
        // The doubled text moves the same line to another offset within a block. With length 16
        // and no trailing bytes it also holds an empty line: 35 bytes, three lines and a rest of
        // 35.
        for (const std::string& whole : {text, text + "\n" + text}) {
          const Split expected = plain(whole);
          for (const auto& [name, split] : splitters) {
            // A new vector each time, because the splitters append to what they are given.
            std::vector<Line> lines;
            const size_t rest = split(whole, lines);
            EXPECT_EQ(rest, expected.rest) << name << " " << length << " " << mark;
            EXPECT_EQ(lines, expected.lines) << name << " " << length << " " << mark;
          }
        }
      }
    }
  }
  // Many short lines a block, marks in some of them and in none of others.
  uint32_t seed = 1;
  // The fixed seed produces the same texts on every run, so a failing round can be repeated. Sizes
  // run from 64 to 961 bytes in steps of 3, which varies how much is left after the last full
  // block.
  for (int round = 0; round < 300; ++round) {
    std::string whole;
    const size_t size = 64 + static_cast<size_t>(round) * 3;
    for (size_t i = 0; i < size; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte picks the character because the low bits of such a generator repeat in short
      // cycles. About 2 in 15 characters are line feeds, so a 64-byte block holds around eight
      // line ends, some of them adjacent.
      whole += "aaaaaaaaaaa\n\n|\xC3"[(seed >> 24) % 15];
    }
    const Split expected = plain(whole);
    for (const auto& [name, split] : splitters) {
      std::vector<Line> lines;
      EXPECT_EQ(split(whole, lines), expected.rest) << name << " round " << round;
      EXPECT_EQ(lines, expected.lines) << name << " round " << round;
    }
  }
}

}  // namespace kv3::game_context
