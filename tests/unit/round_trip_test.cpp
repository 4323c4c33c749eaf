/*
 * Drives the question that open pages must answer before the program quits, restarts or closes a
 * window. A starter opens a request and sends the question to the pages concerned; their answers,
 * a page's failure or the 45-second limit then settle it, and the host carries out the outcome.
 * One table of cases runs this path from start to effect, a second disturbs the asked page
 * halfway, and the last tests cover overlapping requests, stale waiters, cancelling and caller
 * checks. Outcomes are read from what the fake app recorded, and time moves when a test advances
 * the clock.
 */
#include <gtest/gtest.h>

#include "shell/command_table.hpp"

#include "kv3/base/uuid.hpp"
#include "shell/menu.hpp"
#include "shell/inline_commands.hpp"
#include "lib/round_trip.hpp"
#include "lifecycle_fixture.hpp"

namespace kv3::lib {
namespace {

using test::LifecycleApp;

// Used in both the label and the path of the station window, so that the two name the same
// station.
const std::string kStationId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

struct Win {
  std::string label;
  std::optional<std::string> path;  // none: the page address cannot be read
  bool eval_fails = false;
  bool process_gone = false;  // its web process exited: the page cannot answer
  bool listens = true;        // the page listens for the question
};
// The pages of W, A and S are asked, those of O and R are not. Copies with one trait changed are
// made by the helpers below; these constants stay as they are.
const Win W{"workspace-qdr-corp", "/org/qdr-corp/kv-3"};
const Win A{"workspace-alpha", "/org/alpha/kv-3"};
const Win O{"game-overlay-qdr-corp", "/org/qdr-corp/game-overlay"};
const Win R{"radio-display-qdr-corp", "/org/qdr-corp/radio/display"};
const Win S{"station-qdr-corp__mission__" + kStationId, "/org/qdr-corp/mission-station/mission/" + kStationId};

// CloseFirst closes the first window of the case, so such a case needs at least one.
enum class Starter { Quit, UpdateRestart, RenderingRestart, CloseFirst };
// These are effects seen from outside. Pending means that none has been seen yet, not that a
// request is known to be open; the tests check that separately.
enum class Outcome { Pending, Exited, Restarted, Closed, Blocked, ReadyAllowed, ReadyRefused, RenderingCancelled };

// With other_id set the answer carries an id that belongs to no request.
struct Answer {
  std::string label;
  bool allowed;
  bool other_id = false;
};

struct Case {
  std::string name;
  std::vector<Win> windows;
  Starter starter;
  std::vector<Answer> answers;
  int seconds;                  // the clock moves on this far after the answers
  std::set<std::string> asked;  // windows sent "ulmix:desktop-prepare-quit"
  Outcome outcome;
};

// Found by GoogleTest through the namespace of Case; a failure then shows the name of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Takes its window by value and returns the changed copy, as the three helpers after it do.
Win at(Win w, std::optional<std::string> path) {
  w.path = std::move(path);
  return w;
}
Win undeliverable(Win w) {
  w.eval_fails = true;
  return w;
}
Win process_gone(Win w) {
  w.process_gone = true;
  return w;
}
Win not_listening(Win w) {
  w.listens = false;
  return w;
}

Json answer_args(const std::string& id, bool allowed) { return {{"id", id}, {"allowed", allowed}}; }

// Returns the first effect found, in the order of the checks. Exits and restarts come first
// because they end the program; the events and scripts that follow tell why it stayed.
Outcome observe(LifecycleApp& f, const Case& c) {
  if (!f.app.exits.empty()) return Outcome::Exited;
  if (f.app.restarts) return Outcome::Restarted;
  if (!f.events_to_controls("ulmix:close-blocked").empty()) return Outcome::Blocked;
  // Looks at the first event alone; the caller later compares the full list, so a second event
  // does not go unnoticed.
  for (auto& payload : f.events_to_controls("ulmix:restart-ready"))
    return Json::parse(payload).at("allowed") ? Outcome::ReadyAllowed : Outcome::ReadyRefused;
  for (auto& w : f.app.windows())
    for (auto& s : f.app.window(w->label())->evaluated)
      if (s == kRenderingRestartCancelledScript) return Outcome::RenderingCancelled;
  // The starter is tested first because the list of windows may be empty, as in a default Case,
  // and front() must not be called on it then.
  if (c.starter == Starter::CloseFirst && !f.app.window(c.windows.front().label)) return Outcome::Closed;
  return Outcome::Pending;
}

class RoundTrip : public testing::TestWithParam<Case> {};

TEST_P(RoundTrip, SettlesAsThePagesAnswer) {
  const Case& c = GetParam();
  LifecycleApp f;
  std::map<std::string, std::shared_ptr<host::fake::FakeWindow>> windows;
  for (auto& w : c.windows) {
    // The traits are applied after the page has opened and before the request starts, so the
    // starter meets them already in force.
    windows[w.label] = f.open(w.label, w.path);
    if (w.eval_fails) windows[w.label]->fail_operation("eval");
    if (w.process_gone) windows[w.label]->crash(host::ProcessFailureKind::RenderProcessExited);
    windows[w.label]->page_listens = w.listens;
  }

  // Later starts' hand-overs wait from the question until the outcome is
  // carried out; what the program comes to is what they then find.
  std::optional<Outcome> at_let_go;
  // Taken at the moment of release. If the waiting starts were let go before the exit, event or
  // close had happened, this would hold Pending and the comparison below would fail.
  f.app.on_hand_overs_let_go = [&] { at_let_go = observe(f, c); };

  std::optional<std::string> id;
  switch (c.starter) {
    case Starter::Quit: on_menu_event(f.app, "quit-ulmix"); break;
    case Starter::UpdateRestart: {
      auto reply = lib::run_named_command(f.app, "prepare_restart", {"prepare_restart", Json::object(), "controls"});
      ASSERT_TRUE(reply);
      id = reply->get<std::string>();
      break;
    }
    // Called directly, not through the command, so no changed preference is needed. The last
    // argument marks the request as a rendering restart.
    case Starter::RenderingRestart: id = *prepare_request(f.app, std::nullopt, false, true); break;
    case Starter::CloseFirst: ASSERT_TRUE(windows.at(c.windows.front().label)->close()); break;
  }
  // The close and the quit return no id, so it is read from the open request. A request that
  // settled at once leaves none, and the answers below dereference it: a case with answers must
  // keep its request open up to here, unless each of them uses other_id.
  if (!id) id = f.open_request_id();

  for (auto& w : c.windows) {
    auto& scripts = windows[w.label]->evaluated;
    // The question is looked for in the first script a window received. A later script, such as
    // the one for a cancelled rendering restart, does not count as having been asked.
    bool was_asked = !scripts.empty() && scripts.front().find("'ulmix:desktop-prepare-quit'") != std::string::npos;
    EXPECT_EQ(was_asked, c.asked.count(w.label) > 0) << w.label;
    // The quit and a close are the user leaving, which answers the page's
    // open boxes first; a restart is not.
    const bool leaving = c.starter == Starter::Quit || c.starter == Starter::CloseFirst;
    for (bool put_leaving : windows[w.label]->asked_leaving) EXPECT_EQ(put_leaving, leaving) << w.label;
  }

  f.app.pump();  // what the host tells of pages that cannot hear the question
  // A case with nothing to wait for has settled by now and skips this part.
  if (f.open_request_id()) {
    EXPECT_EQ(f.app.hand_over_holds, 1);
    // One that begins to wait brings the windows asked into view.
    for (auto& w : c.windows) windows[w.label]->operations.clear();
    ASSERT_TRUE(f.app.on_hand_over_held);
    // Plays a later start that begins to wait. Windows that were not asked must stay untouched,
    // which the empty list stands for.
    f.app.on_hand_over_held();
    for (auto& w : c.windows) {
      const auto expected = c.asked.count(w.label) ? std::vector<std::string>{"show", "raise"} : std::vector<std::string>{};
      EXPECT_EQ(windows[w.label]->operations, expected) << w.label;
    }
  }

  for (auto& a : c.answers) {
    Call call{"acknowledge_restart", answer_args(a.other_id ? "00000000-0000-4000-8000-000000000000" : *id, a.allowed),
              a.label};
    // The command succeeds even when the answer is ignored for its id, for a repeated answer or
    // for a window not asked, so the effect has to be checked separately.
    EXPECT_TRUE(lib::run_named_command(f.app, "acknowledge_restart", call)) << a.label;
  }
  if (c.seconds) f.clock->advance(std::chrono::seconds(c.seconds));

  if (c.outcome == Outcome::Pending) {
    // Waits until the request's timer is blocked on the manual clock again. Only then does the
    // pump show that nothing is due; without it the check could pass before a wrong outcome had
    // arrived.
    ASSERT_TRUE(f.clock->wait_for_waiters(1));
    f.app.pump();
    EXPECT_TRUE(f.open_request_id());
  } else {
    // The outcome arrives through the host's loop, partly from another thread, so it is pumped
    // until an effect shows.
    ASSERT_TRUE(f.app.run_until([&] { return observe(f, c) != Outcome::Pending; }));
    EXPECT_FALSE(f.open_request_id());
  }
  EXPECT_EQ(observe(f, c), c.outcome);
  if (c.outcome == Outcome::Pending) {
    EXPECT_EQ(f.app.hand_over_holds, 1);
    // The hold must last as long as the request does, so no release may have been seen.
    EXPECT_FALSE(at_let_go);
  } else {
    EXPECT_EQ(f.app.hand_over_holds, 0);
    EXPECT_EQ(at_let_go, c.outcome);
  }

  switch (c.outcome) {
    case Outcome::Exited: EXPECT_EQ(f.app.exits, std::vector<int>{0}); break;
    case Outcome::Blocked:
      EXPECT_EQ(f.events_to_controls("ulmix:close-blocked"), std::vector<std::string>{"null"});
      EXPECT_TRUE(f.controls_revealed());
      if (c.starter == Starter::CloseFirst) {
        EXPECT_TRUE(f.app.window(c.windows.front().label));
      }
      break;
    case Outcome::ReadyAllowed:
    case Outcome::ReadyRefused:
      // One event with exactly this text; ordered_json keeps "id" in front of "allowed".
      EXPECT_EQ(f.events_to_controls("ulmix:restart-ready"),
                std::vector<std::string>{
                    nlohmann::ordered_json({{"id", *id}, {"allowed", c.outcome == Outcome::ReadyAllowed}}).dump()});
      break;
    case Outcome::RenderingCancelled:
      for (auto& w : c.windows)
        EXPECT_EQ(windows[w.label]->evaluated.back(), kRenderingRestartCancelledScript) << w.label;
      EXPECT_FALSE(f.controls_revealed());
      break;
    case Outcome::Closed:
      // Only the closing window was asked about; the others stay.
      for (size_t i = 1; i < c.windows.size(); ++i) EXPECT_TRUE(f.app.window(c.windows[i].label));
      break;
    default: break;
  }
}

// The row names become test names, so they must be unique and consist of letters and digits. The
// rows for 44 and 45 seconds stand on both sides of the time limit. A refusal settles a request at
// once, while acceptance needs a word from each page asked, or a reason why that page cannot give
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    testing::Values(
        Case{"QuitWithNothingToAskExits", {}, Starter::Quit, {}, 0, {}, Outcome::Exited},
        Case{"UpdateRestartWithOnlyUnaskedPagesIsReady", {O, R}, Starter::UpdateRestart, {}, 0, {},
             Outcome::ReadyAllowed},
        Case{"QuitAcceptedByThePage", {W, O}, Starter::Quit, {{W.label, true}}, 0, {W.label}, Outcome::Exited},
        Case{"QuitRefusedByThePage", {W}, Starter::Quit, {{W.label, false}}, 0, {W.label}, Outcome::Blocked},
        Case{"SilentPageHoldsTheQuitUntilTheWaitEnds", {W}, Starter::Quit, {}, 44, {W.label}, Outcome::Pending},
        Case{"SilenceFor45SecondsRefuses", {W}, Starter::Quit, {}, 45, {W.label}, Outcome::Blocked},
        Case{"FirstOfTwoAcceptancesChangesNothing", {W, A}, Starter::Quit, {{W.label, true}}, 0, {W.label, A.label},
             Outcome::Pending},
        Case{"SecondAcceptanceQuits", {W, A}, Starter::Quit, {{W.label, true}, {A.label, true}}, 0,
             {W.label, A.label}, Outcome::Exited},
        Case{"OneRefusalSettlesAtOnceALaterAcceptanceIsIgnored", {W, A}, Starter::Quit,
             {{W.label, false}, {A.label, true}}, 0, {W.label, A.label}, Outcome::Blocked},
        Case{"AnswerWithAnotherIdIsIgnored", {W}, Starter::Quit, {{W.label, true, true}}, 0, {W.label},
             Outcome::Pending},
        Case{"SecondAnswerOfOneWindowIsIgnored", {W, A}, Starter::Quit, {{W.label, true}, {W.label, false}}, 0,
             {W.label, A.label}, Outcome::Pending},
        Case{"AnswerFromAWindowNotAskedIsIgnored", {W, A}, Starter::CloseFirst, {{A.label, false}}, 0, {W.label},
             Outcome::Pending},
        Case{"CloseAsksOnlyTheClosingWindow", {W, A}, Starter::CloseFirst, {{W.label, true}}, 0, {W.label},
             Outcome::Closed},
        Case{"CloseRefusedKeepsTheWindow", {W}, Starter::CloseFirst, {{W.label, false}}, 0, {W.label},
             Outcome::Blocked},
        Case{"WorkspaceWindowOnAnotherPageClosesAtOnce", {at(W, "/org/qdr-corp/settings")}, Starter::CloseFirst, {},
             0, {}, Outcome::Closed},
        // Its answer would fail the caller check: asking it could only hold the close for 45 s.
        Case{"WorkspacePageTheCallerCheckRefusesIsNotAsked", {at(W, "/org/qdr-corp/app")}, Starter::CloseFirst, {},
             0, {}, Outcome::Closed},
        Case{"OverlayShowingAWorkspacePageIsNotAsked", {at(O, "/org/qdr-corp/kv-3")}, Starter::Quit, {}, 0, {},
             Outcome::Exited},
        Case{"UnreadablePageAddressAccepts", {at(W, std::nullopt)}, Starter::Quit, {}, 0, {}, Outcome::Exited},
        Case{"PageWhoseWebProcessIsGoneAccepts", {process_gone(W), A}, Starter::Quit, {{A.label, true}}, 0,
             {A.label}, Outcome::Exited},
        Case{"ClosingAWindowWhoseWebProcessIsGoneClosesAtOnce", {process_gone(W)}, Starter::CloseFirst, {}, 0, {},
             Outcome::Closed},
        Case{"PageThatDoesNotListenAccepts", {not_listening(W), A}, Starter::Quit, {{A.label, true}}, 0, {A.label},
             Outcome::Exited},
        Case{"ClosingAWindowWhosePageDoesNotListenClosesAtOnce", {not_listening(W)}, Starter::CloseFirst, {}, 0, {},
             Outcome::Closed},
        Case{"UndeliverableEventRefusesWindowsAfterItStillHearIt", {undeliverable(W), A}, Starter::Quit, {}, 0,
             {A.label}, Outcome::Blocked},
        Case{"RenderingRestartAccepted", {W}, Starter::RenderingRestart, {{W.label, true}}, 0, {W.label},
             Outcome::Restarted},
        Case{"RefusedRenderingRestartTellsEveryWorkspaceBoundWindow", {W, O, R}, Starter::RenderingRestart,
             {{W.label, false}}, 0, {W.label}, Outcome::RenderingCancelled},
        Case{"UpdateRestartRefused", {W}, Starter::UpdateRestart, {{W.label, false}}, 0, {W.label},
             Outcome::ReadyRefused},
        Case{"StationPageIsAskedAndCanOnlyTimeOut", {S}, Starter::Quit, {}, 45, {S.label}, Outcome::Blocked}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// What becomes of the asked page of W after it heard the quit's question,
// and what the quit then comes to: a page that can no longer answer accepts;
// a document replaced before it answered hands the question to the one that
// replaced it (once), which decides as any page.
struct MidQuestion {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture; reload has the same
  // signature and is used directly.
  void (*happens)(host::fake::FakeWindow& page, LifecycleApp& f);
  // Empty means that the page stays silent.
  std::optional<bool> then_answers;  // the page of W, after what happened
  int heard;                         // how often the page of W heard the question
  Outcome outcome;
};
void PrintTo(const MidQuestion& c, std::ostream* os) { *os << c.name; }

class RoundTripMidQuestion : public testing::TestWithParam<MidQuestion> {};

TEST_P(RoundTripMidQuestion, APageThatCanNoLongerAnswerAccepts) {
  const MidQuestion& c = GetParam();
  LifecycleApp f;
  auto w = f.open(W.label, W.path);
  on_menu_event(f.app, "quit-ulmix");
  const auto id = f.open_request_id();
  ASSERT_TRUE(id);
  c.happens(*w, f);
  if (c.then_answers) {
    // Lets the host report what happened before the answer is sent. The answer of a page already
    // counted as accepting then comes too late.
    f.app.pump();
    Call call{"acknowledge_restart", answer_args(*id, *c.then_answers), W.label};
    EXPECT_TRUE(lib::run_named_command(f.app, "acknowledge_restart", call));
  }
  if (c.outcome == Outcome::Pending) {
    ASSERT_TRUE(f.clock->wait_for_waiters(1));
    f.app.pump();
    // The question passes to the new document under the old id; no second request is opened.
    EXPECT_EQ(f.open_request_id(), id);
  } else {
    EXPECT_TRUE(f.app.run_until([&] { return !f.open_request_id(); }));
  }
  // A default Case has no windows and Quit, the first enumerator, as its starter, which fits the
  // quit started above.
  EXPECT_EQ(observe(f, Case{}), c.outcome);
  // The parentheses build a list of c.heard equal scripts. With heard at 2 the second document
  // must have got the same id as the first.
  EXPECT_EQ(w->evaluated_scripts(), std::vector<std::string>(c.heard, prepare_quit_script(*id)));
  // Only the first asking is the user's leaving: the boxes of a document
  // asked again are not the ones the user left behind.
  ASSERT_FALSE(w->asked_leaving.empty());
  EXPECT_TRUE(w->asked_leaving.front());
  for (size_t i = 1; i < w->asked_leaving.size(); ++i) EXPECT_FALSE(w->asked_leaving[i]) << "asking " << i + 1;
}

// Goes to the same path again, so the new document is one that would be asked too. The pump
// belongs to it: without it the next step would meet a document not yet asked.
void reload(host::fake::FakeWindow& page, LifecycleApp& f) {
  page.navigate(LifecycleApp::page(*W.path));
  f.app.pump();  // the new document is asked
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripMidQuestion,
    testing::Values(
        MidQuestion{"ItsWebProcessEnds", [](auto& page, auto&) { page.crash(host::ProcessFailureKind::RenderProcessExited); },
                    {}, 1, Outcome::Exited},
        MidQuestion{"ItStopsAnswering",
                    [](auto& page, auto&) { page.crash(host::ProcessFailureKind::RenderProcessUnresponsive); }, {}, 1,
                    Outcome::Exited},
        MidQuestion{"ItsWordAfterItStoppedAnsweringIsIgnored",
                    [](auto& page, auto&) { page.crash(host::ProcessFailureKind::RenderProcessUnresponsive); }, false, 1,
                    Outcome::Exited},
        MidQuestion{"ReloadedToAPageThatDoesNotListen",
                    [](auto& page, auto& f) {
                      // Set before the reload, so the document that arrives already does not
                      // listen, though the first one heard the question.
                      page.page_listens = false;
                      reload(page, f);
                    },
                    {}, 1, Outcome::Exited},
        MidQuestion{"ReloadedToAPageThatListensAndIsSilent", reload, {}, 2, Outcome::Pending},
        MidQuestion{"ReloadedToAPageThatRefuses", reload, false, 2, Outcome::Blocked},
        MidQuestion{"ReloadedTwice",
                    [](auto& page, auto& f) {
                      reload(page, f);
                      // The second replacement is not asked again, since the question is handed on
                      // once; it counts as acceptance. Heard therefore stays at 2 and the quit
                      // goes through.
                      page.navigate(LifecycleApp::page(*W.path + "?again"));
                    },
                    {}, 2, Outcome::Exited},
        MidQuestion{"LeftForAPageThatIsNotAsked",
                    [](auto& page, auto&) { page.navigate(LifecycleApp::page("/org/qdr-corp/settings")); }, {}, 1,
                    Outcome::Exited}),
    [](const testing::TestParamInfo<MidQuestion>& info) { return std::string(info.param.name); });

// A page the engine reports not answering accepts a question at once, while
// it stays so; once it answers again it is asked.
TEST(RoundTripRequests, APageThatStaysUnresponsiveAcceptsAtOnce) {
  LifecycleApp f;
  auto w = f.open(W.label, W.path);
  w->crash(host::ProcessFailureKind::RenderProcessUnresponsive);
  // The page hangs before the close, so no script may be sent to it and the window goes without
  // the clock being moved.
  ASSERT_TRUE(w->close());
  EXPECT_TRUE(f.app.run_until([&] { return !f.app.window(W.label); }));
  EXPECT_TRUE(w->evaluated_scripts().empty());

  auto a = f.open(A.label, A.path);
  a->crash(host::ProcessFailureKind::RenderProcessUnresponsive);
  // The same failure, then recovery: the close must now wait for the page like any other, with one
  // question sent and the window still there.
  a->responds_again();
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(f.clock->wait_for_waiters(1));
  f.app.pump();
  EXPECT_TRUE(f.app.window(A.label));
  EXPECT_EQ(a->evaluated_scripts().size(), 1u);
}

// While one request is open, another is refused whatever starts it, and the open one keeps its id
// and its list of awaited windows. What the user sees differs with the starter, as the following
// steps show.
TEST(RoundTripRequests, ASecondRequestIsRefusedAndEachStarterShowsIt) {
  LifecycleApp f;
  auto w = f.open(W.label, W.path);
  auto a = f.open(A.label, A.path);
  ASSERT_TRUE(w->close());
  auto open = f.open_request_id();
  ASSERT_TRUE(open);

  auto again = prepare_request(f.app, std::nullopt, true, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAnotherRequestOpen);
  EXPECT_EQ(lib::run_named_command(f.app, "prepare_restart", {"prepare_restart", {}, "controls"}).error(), kAnotherRequestOpen);

  on_menu_event(f.app, "quit-ulmix");
  EXPECT_TRUE(f.controls_revealed());
  // A refused quit brings up the controls window but sends no event, whereas the refused close
  // below sends one.
  EXPECT_TRUE(f.events_to_controls("ulmix:close-blocked").empty());

  ASSERT_TRUE(a->close());  // the other window's close cannot start its round trip
  // The window stays open although no round trip was started for it.
  EXPECT_TRUE(a->prevented_last_close());
  EXPECT_EQ(f.events_to_controls("ulmix:close-blocked").size(), 1u);
  EXPECT_EQ(f.open_request_id(), open);
  // The refused close must not add its window to those awaited, or the first request would wait
  // for a page that was never asked.
  EXPECT_EQ(f.host_state().open_request.snapshot()->awaiting, std::set<std::string>{W.label});
}

// In clock time: the first request opens at 0 and is refused at 10, the second opens at 20. At 50
// the first one's limit of 45 has passed, but the second has waited just 30 seconds. Its own limit
// comes at 65.
TEST(RoundTripRequests, AnOldWaiterNeverSettlesANewerRequest) {
  LifecycleApp f;
  auto w = f.open(W.label, W.path);
  on_menu_event(f.app, "quit-ulmix");
  auto first = *f.open_request_id();
  f.clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(lib::run_named_command(f.app, "acknowledge_restart", {"acknowledge_restart", answer_args(first, false), W.label}));
  ASSERT_FALSE(f.open_request_id());

  f.clock->advance(std::chrono::seconds(10));
  on_menu_event(f.app, "quit-ulmix");
  auto second = *f.open_request_id();
  EXPECT_NE(first, second);
  f.clock->advance(std::chrono::seconds(30));  // the first request's 45 s are over
  // Gives a leftover waiter of the first request the chance to act before the second is checked.
  ASSERT_TRUE(f.clock->wait_for_waiters(1));
  f.app.pump();
  EXPECT_EQ(f.open_request_id(), second);

  f.clock->advance(std::chrono::seconds(15));  // the second's are
  ASSERT_TRUE(f.app.run_until([&] { return !f.open_request_id(); }));
  // The second refusal reaches controls after the request is cleared.
  EXPECT_TRUE(f.app.run_until([&] { return f.events_to_controls("ulmix:close-blocked").size() >= 2; }));
  // One event from the refused answer and one from the time limit; a third would mean that the old
  // waiter had reported as well.
  EXPECT_EQ(f.events_to_controls("ulmix:close-blocked").size(), 2u);
  EXPECT_TRUE(f.app.exits.empty());
}

TEST(RoundTripRequests, CancelRestartRefusesTheOpenRequestWhateverItsKind) {
  LifecycleApp f;
  auto w = f.open(W.label, W.path);
  ASSERT_TRUE(w->close());
  auto id = *f.open_request_id();

  // The id is right and the window is the one being closed, so the refusal depends on the caller
  // alone.
  auto refused = lib::run_named_command(f.app, "cancel_restart", {"cancel_restart", {{"id", id}}, W.label});
  EXPECT_EQ(refused.error(), kSoftwareUpdateOnly);
  EXPECT_EQ(f.open_request_id(), id);

  // An id that does not match succeeds without effect, so a late cancel cannot end a newer
  // request.
  ASSERT_TRUE(lib::run_named_command(f.app, "cancel_restart", {"cancel_restart", {{"id", "another"}}, "controls"}));
  EXPECT_EQ(f.open_request_id(), id);
  auto cancelled = lib::run_named_command(f.app, "cancel_restart", {"cancel_restart", {{"id", id}}, "controls"});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(f.open_request_id());
  // Cancelling counts as a refusal: the close is reported as blocked and the window stays.
  EXPECT_EQ(f.events_to_controls("ulmix:close-blocked").size(), 1u);
  EXPECT_TRUE(f.app.window(W.label));

  // A later close opens a new request.
  ASSERT_TRUE(w->close());
  EXPECT_TRUE(f.open_request_id());
  EXPECT_NE(*f.open_request_id(), id);
}

TEST(RoundTripRequests, CommandsCheckTheirCaller) {
  LifecycleApp f;
  auto w = f.open(W.label, W.path);
  auto overlay_on_sign_in = f.open("game-overlay-qdr-corp", "/org/qdr-corp/auth/login");
  EXPECT_EQ(lib::run_named_command(f.app, "prepare_restart", {"prepare_restart", {}, W.label}).error(), kSoftwareUpdateOnly);
  EXPECT_FALSE(f.open_request_id());

  auto id = lib::run_named_command(f.app, "prepare_restart", {"prepare_restart", {}, "controls"})->get<std::string>();
  EXPECT_TRUE(is_uuid_text(id));
  // In the 8-4-4-4-12 form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit
  // is the UUID version.
  EXPECT_EQ(id[14], '4');
  // The text is compared whole because pages depend on the event name and on the id lying under
  // detail.
  EXPECT_EQ(w->evaluated.front(),
            "window.dispatchEvent(new CustomEvent('ulmix:desktop-prepare-quit',{detail:{id:\"" + id + "\"}}));");

  // Neither caller is on a workspace page: one is the controls window, the other an overlay that
  // shows the sign-in page.
  for (auto& label : {std::string("controls"), overlay_on_sign_in->label()}) {
    auto r = lib::run_named_command(f.app, "acknowledge_restart", {"acknowledge_restart", answer_args(id, false), label});
    EXPECT_EQ(r.error(), "Workspace required") << label;
  }
  // The window was asked while its address could be read; the caller check looks at the address
  // again when the answer arrives.
  w->set_url(std::nullopt);
  EXPECT_EQ(lib::run_named_command(f.app, "acknowledge_restart", {"acknowledge_restart", answer_args(id, false), W.label}).error(),
            "Workspace unavailable");
  EXPECT_EQ(f.open_request_id(), id);  // nothing was recorded
}

// The event is there as soon as the command has returned, without pumping. The controls page may
// therefore hear of an id before the reply has told it which one is its own.
TEST(RoundTripRequests, UpdateRestartWithNothingToAskIsReadyBeforeTheReply) {
  LifecycleApp f;
  auto reply = lib::run_named_command(f.app, "prepare_restart", {"prepare_restart", {}, "controls"});
  ASSERT_TRUE(reply);
  // Stops the test when there is no event, since the next line takes the first one.
  ASSERT_EQ(f.events_to_controls("ulmix:restart-ready").size(), 1u);
  EXPECT_EQ(Json::parse(f.events_to_controls("ulmix:restart-ready")[0]).at("id"), *reply);
}

}  // namespace
}  // namespace kv3::lib
