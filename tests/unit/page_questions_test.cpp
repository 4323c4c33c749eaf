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

// What the page does, at seconds after the clock's start: a question's
// listener begins to run, its evaluation comes back, a box opens or closes.
enum class Does { ListenerRuns, ListenerBack, BoxOpens, BoxCloses };
struct PageEvent {
  int at;
  Does does;
};
struct ClockCase {
  const char* name;
  int sent;  // seconds after the clock's start
  std::vector<PageEvent> events;
  std::optional<int> due;  // seconds after the clock's start; none while a box holds the clock
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class AnswerClockDue : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AnswerClockDue, TheWholeWhileFromTheLastListenersBoxClosed) {
  using std::chrono::seconds;
  const AnswerClock::Time start{};
  AnswerClock clock(seconds(3));
  std::vector<bool> open;  // whether each open box holds the clock, last opened last
  for (const auto& e : GetParam().events) {
    switch (e.does) {
      case Does::ListenerRuns: clock.listener_runs(); break;
      case Does::ListenerBack: clock.listener_back(); break;
      case Does::BoxOpens: open.push_back(clock.box_opened()); break;
      case Does::BoxCloses:
        ASSERT_FALSE(open.empty());
        clock.box_closed(open.back(), start + seconds(e.at));
        open.pop_back();
        break;
    }
  }
  const auto due = clock.due(start + seconds(GetParam().sent));
  ASSERT_EQ(due.has_value(), GetParam().due.has_value());
  if (due) {
    EXPECT_EQ(*due, start + seconds(*GetParam().due));
  }
}

constexpr auto kRuns = Does::ListenerRuns;
constexpr auto kBack = Does::ListenerBack;
constexpr auto kOpens = Does::BoxOpens;
constexpr auto kCloses = Does::BoxCloses;

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerClockDue,
    ::testing::Values(
        ClockCase{"NoBox", 10, {}, 13},
        ClockCase{"AListenersBoxOpen", 10, {{11, kRuns}, {11, kOpens}}, std::nullopt},
        // Answered 2 s after the question: 3 s more, not the 1 s left.
        ClockCase{"AListenersBoxClosedAfterTheQuestion", 10, {{11, kRuns}, {11, kOpens}, {12, kCloses}}, 15},
        ClockCase{"AListenersBoxClosedLongAfter", 10, {{11, kRuns}, {11, kOpens}, {40, kCloses}}, 43},
        ClockCase{"OneOfTwoBoxesClosed", 10, {{11, kRuns}, {11, kOpens}, {11, kOpens}, {12, kCloses}}, std::nullopt},
        ClockCase{"BothBoxesClosed", 10, {{11, kRuns}, {11, kOpens}, {11, kOpens}, {12, kCloses}, {20, kCloses}},
                  23},
        // The page's own boxes, before the question reached it, hold nothing:
        // a page that keeps opening them never gets to the question.
        ClockCase{"ABoxOpenBeforeTheListenerRan", 10, {{11, kOpens}}, 13},
        ClockCase{"ABoxClosedBeforeTheListenerRan", 10, {{11, kOpens}, {12, kCloses}}, 13},
        ClockCase{"ABoxOpenedBeforeThenTheListenersBox", 10, {{9, kOpens}, {11, kRuns}, {11, kOpens}}, std::nullopt},
        ClockCase{"ABoxOpenedAfterTheListenerCameBack", 10, {{11, kRuns}, {11, kBack}, {12, kOpens}}, 13}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host
