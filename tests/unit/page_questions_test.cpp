// What becomes of the questions a window put to its page as the page
// changes: each is told once, which way, or not at all; and when a question
// not back finds the page not answering, as its message boxes hold that.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/page_questions.hpp"

namespace host {
namespace {

enum class Step { AskA, AskB, AskAAgain, HeardFirst, UnheardFirst, UnheardLast, Replaced, Loaded, CannotAnswer, Clear };

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> told;  // "<question> unheard" / "<question> replaced", in order
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PageQuestionsTold : public ::testing::TestWithParam<Case> {};

TEST_P(PageQuestionsTold, OnceWhichWayOrNot) {
  PageQuestions questions;
  std::vector<std::string> told;
  std::vector<PageQuestions::Delivery> deliveries;
  auto run = [&](PageQuestions::Due due) {
    for (auto& call : due) call();
  };
  auto ask = [&](const std::string& name, const std::string& event) {
    deliveries.push_back(questions.ask({event, "dispatch " + event, [&told, name] { told.push_back(name + " unheard"); },
                                        [&told, name] { told.push_back(name + " replaced"); }}));
    EXPECT_EQ(deliveries.back().event, event);
    EXPECT_EQ(deliveries.back().script, "dispatch " + event);
  };
  for (Step step : GetParam().steps) {
    switch (step) {
      case Step::AskA: ask("a", "q"); break;
      case Step::AskB: ask("b", "other"); break;
      case Step::AskAAgain: ask("a2", "q"); break;
      case Step::HeardFirst: run(questions.delivered(deliveries.front(), true)); break;
      case Step::UnheardFirst: run(questions.delivered(deliveries.front(), false)); break;
      case Step::UnheardLast: run(questions.delivered(deliveries.back(), false)); break;
      case Step::Replaced: questions.replaced(); break;
      case Step::Loaded: run(questions.loaded()); break;
      case Step::CannotAnswer: run(questions.cannot_answer()); break;
      case Step::Clear: questions.clear(); break;
    }
  }
  EXPECT_EQ(told, GetParam().told);
}

using enum Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, PageQuestionsTold,
    ::testing::Values(
        Case{"NotHeard", {AskA, UnheardFirst, CannotAnswer, Replaced, Loaded}, {"a unheard"}},
        Case{"HeardThenTheProcessGoes", {AskA, AskB, HeardFirst, CannotAnswer, CannotAnswer},
             {"a unheard", "b unheard"}},
        Case{"ReplacedThenLoaded", {AskA, HeardFirst, Replaced, Loaded, Loaded, CannotAnswer}, {"a replaced"}},
        // The document it went to is gone: its word changes nothing.
        Case{"AWordFromAReplacedDocument", {AskA, Replaced, UnheardFirst, Loaded}, {"a replaced"}},
        Case{"TheProcessGoesWhileTheNewDocumentLoads", {AskA, HeardFirst, Replaced, CannotAnswer, Loaded},
             {"a unheard"}},
        // Asked while the new document loads: it was put to that one.
        Case{"AskedDuringTheLoad", {Replaced, AskA, Loaded, UnheardFirst}, {"a unheard"}},
        Case{"AskedAnewInPlaceOfTheLast", {AskA, AskAAgain, UnheardFirst, CannotAnswer}, {"a2 unheard"}},
        Case{"AskedAnewAfterAReplacement", {AskA, Replaced, Loaded, AskAAgain, UnheardLast}, {"a replaced", "a2 unheard"}},
        Case{"TheWindowGone", {AskA, AskB, Clear, CannotAnswer, Replaced, Loaded}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Box events at seconds after the question was sent: opened (+) or closed (-).
struct BoxEvent {
  int at;
  bool opened;
};
struct ClockCase {
  const char* name;
  int sent;  // seconds after the clock's start
  std::vector<BoxEvent> boxes;
  std::optional<int> due;  // seconds after the clock's start; none while a box is open
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class AnswerClockDue : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AnswerClockDue, TheWholeWhileFromTheLastBoxClosed) {
  using std::chrono::seconds;
  const AnswerClock::Time start{};
  AnswerClock clock(seconds(3));
  for (const auto& box : GetParam().boxes) {
    if (box.opened) clock.box_opened();
    else clock.box_closed(start + seconds(box.at));
  }
  const auto due = clock.due(start + seconds(GetParam().sent));
  ASSERT_EQ(due.has_value(), GetParam().due.has_value());
  if (due) {
    EXPECT_EQ(*due, start + seconds(*GetParam().due));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerClockDue,
    ::testing::Values(ClockCase{"NoBox", 10, {}, 13},
                      ClockCase{"ABoxOpen", 10, {{11, true}}, std::nullopt},
                      // Answered 2 s after the question: 3 s more, not the 1 s left.
                      ClockCase{"ABoxClosedAfterTheQuestion", 10, {{11, true}, {12, false}}, 15},
                      ClockCase{"ABoxClosedLongAfter", 10, {{11, true}, {40, false}}, 43},
                      ClockCase{"ABoxClosedBeforeTheQuestion", 10, {{1, true}, {2, false}}, 13},
                      ClockCase{"OneOfTwoBoxesClosed", 10, {{11, true}, {11, true}, {12, false}}, std::nullopt},
                      ClockCase{"BothBoxesClosed", 10, {{11, true}, {11, true}, {12, false}, {20, false}}, 23}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host
