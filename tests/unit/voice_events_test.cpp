// Radio events to pages and the ending of a radio session.
#include <gtest/gtest.h>

#include "radio_fixture.hpp"
#include "voice/events.hpp"

namespace kv3::voice {
namespace {

using namespace std::chrono_literals;

const std::string kStation = std::string("station-alpha__mission__") + test::kNetId;
const Json kDisconnected = {{"kind", "disconnected"}};

// Opens windows of "alpha" that are shown, minimised, hidden or unable to tell, next to windows of
// "beta" and a general one. The tests send events or end the radio, then read back what each
// window was given.
class RadioEvents : public test::RadioFixture {
 protected:
  void SetUp() override {
    open_workspace("alpha");
    (void)open("game-overlay-alpha", "/org/alpha/game-overlay")->minimize();
    (void)open("radio-display-alpha", "/org/alpha/radio/display")->hide();
    // The visibility query of this window fails, which must count as not shown for levels but must
    // not keep other events from it.
    open("radio-overlay-alpha", "/org/alpha/radio/overlay")->fail_operation("is_visible");
    open(kStation, std::string("/org/alpha/mission-station/mission/") + test::kNetId);
    open_workspace("beta");
    open("controls", "/");
    open("kv3-private-sheet-workspace-alpha", "/");
    open("kv3-private-sheet-game-overlay-alpha", "/");
    open("kv3-private-sheet-workspace-beta", "/");
  }
  // Labels come in the order of app.windows(), which the expected lists follow. Received events
  // are kept, so each case needs an event of its own; repeats within one window do not show here.
  std::vector<std::string> receivers(const Json& event) {
    std::vector<std::string> out;
    for (const auto& w : app.windows())
      if (count_events(w->label(), event) > 0) out.push_back(w->label());
    return out;
  }
};

TEST_F(RadioEvents, ReachTheJoinedWorkspacesWindowsLevelsOnlyWhereShown) {
  // Without a joined workspace there is no one to address, so the event is dropped and not saved
  // for later: the same event is used again below.
  dispatch_voice_event(app, {{"kind", "reconnecting"}});
  EXPECT_TRUE(receivers({{"kind", "reconnecting"}}).empty()) << "no radio joined";

  pretend_joined("alpha");
  Json levels = {{"kind", "levels"}, {"inputPeak", 1}, {"outputPeak", 2}};
  const std::vector<std::string> all_alpha = {"workspace-alpha", "game-overlay-alpha", "radio-display-alpha",
                                              "radio-overlay-alpha", kStation};
  struct Case {
    Json event;
    std::vector<std::string> receivers;
  } cases[] = {
      {levels, {"workspace-alpha", kStation}},
      {{{"kind", "reconnecting"}}, all_alpha},
      {5, all_alpha},
      {Json::array({"levels"}), all_alpha},
  };
  for (const auto& c : cases) {
    dispatch_voice_event(app, c.event);
    EXPECT_EQ(receivers(c.event), c.receivers) << c.event.dump();
  }
  // The first script belongs to the first case, the levels. The event is placed in the script as a
  // JSON literal, with its members in alphabetical order.
  EXPECT_EQ(app.window("workspace-alpha")->evaluated_scripts()[0],
            "window.dispatchEvent(new CustomEvent('ulmix:voice',{detail:"
            "{\"inputPeak\":1,\"kind\":\"levels\",\"outputPeak\":2}}));");
}

TEST_F(RadioEvents, EndingTheRadioOfAnotherWorkspaceChangesNothing) {
  pretend_joined("alpha");
  // Gives the scope a value, so that wrongly clearing it would be noticed.
  state().scope.with([](auto& s) { s = Scope{}; });
  uint64_t generation = state().generation, engines = state().engine_generation;
  disconnect_voice(app, "beta");
  EXPECT_EQ(state().generation, generation);
  EXPECT_EQ(state().engine_generation, engines);
  EXPECT_EQ(current_radio_workspace(state()), "alpha");
  EXPECT_TRUE(state().scope.snapshot().has_value());
  EXPECT_TRUE(receivers(kDisconnected).empty());
  // Windows are closed by work that runs in pump(). Without this call, a close that was wrongly
  // requested would not show in the count.
  app.pump();
  // All ten windows from SetUp remain, including the private sheet of "beta", the workspace named
  // in the call.
  EXPECT_EQ(app.windows().size(), 10u);
}

TEST_F(RadioEvents, EndingTheRadioStopsTheEngineFailsWaitingRequestsAndClosesItsSheets) {
  pretend_joined("alpha");
  state().scope.with([](auto& s) { s = Scope{}; });
  state().ticket.with([](auto& t) { t = "lease"; });
  state().private_net.with([](auto& n) { n = parse_uuid_text(test::kNetId); });
  auto waiting = exchange_async({{"kind", "devices"}, {"fake", {{{"hold", true}}}}});
  // The request has to have reached the engine before the radio is ended, so that it fails as a
  // waiting request and not as one that was never sent.
  ASSERT_TRUE(engine.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return state().engine_state.snapshot().is_null() && pending_count() == 1; }));
  uint64_t generation = state().generation, engines = state().engine_generation;

  disconnect_voice(app, "alpha");
  // The test clock has not moved, so it is the disconnect that ends the wait. The text differs
  // from the one for an engine that stopped by itself.
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Radio disconnected.");
  EXPECT_EQ(state().generation, generation + 1);
  EXPECT_EQ(state().engine_generation, engines + 1);
  EXPECT_FALSE(current_radio_workspace(state()));
  EXPECT_FALSE(state().scope.snapshot());
  EXPECT_FALSE(state().ticket.snapshot());
  EXPECT_FALSE(state().private_net.snapshot());
  EXPECT_TRUE(state().engine.with([](auto& e) { return !e.has_value(); }));

  // A second call finds nothing to do but still moves both counters on.
  disconnect_voice(app, "alpha");
  EXPECT_EQ(state().generation, generation + 2);
  EXPECT_EQ(state().engine_generation, engines + 2);

  app.pump();
  // A sheet's label ends with the label of the window it belongs to. Both sheets of "alpha"
  // windows go, while the one for "beta" stays.
  EXPECT_FALSE(app.window("kv3-private-sheet-workspace-alpha"));
  EXPECT_FALSE(app.window("kv3-private-sheet-game-overlay-alpha"));
  EXPECT_TRUE(app.window("kv3-private-sheet-workspace-beta"));
  // Exactly one "disconnected" per window of the workspace, hidden ones too;
  // the stopped engine's reader adds none.
  std::this_thread::sleep_for(50ms);
  for (const auto& label : {"workspace-alpha", "game-overlay-alpha", "radio-display-alpha", "radio-overlay-alpha"})
    EXPECT_EQ(count_events(label, kDisconnected), 1u) << label;
  EXPECT_EQ(count_events(kStation, kDisconnected), 1u);
  EXPECT_EQ(count_events("workspace-beta", kDisconnected), 0u);
}

// An engine that reads nothing fills its pipe; the request that blocks in the
// write holds the engine lock. Ending the radio must not wait for it.
TEST_F(RadioEvents, EndingTheRadioDoesNotWaitForAWriteToAnEngineThatReadsNothing) {
  pretend_joined("alpha");
  // Applies from the engine's start, before it has read a request.
  engine.instruct({{"@start", {{{"ignore", true}}}}});
  std::vector<std::future<Reply>> requests;
  // Each line is 16079 bytes with its id and line end. A Linux pipe holds 65536 by default: four
  // lines take 64316, a fifth would need 80395.
  for (int i = 0; i < 5; ++i)  // 4 fill the pipe, the fifth blocks
    requests.push_back(exchange_async({{"kind", "devices"}, {"pad", std::string(16000, 'p')}}));
  // A request is entered as pending before it is written, so the count reaches five although one
  // write cannot finish. The pause that follows gives that write time to block.
  ASSERT_TRUE(eventually([&] { return pending_count() == 5; }));
  std::this_thread::sleep_for(200ms);

  disconnect_voice(app, "alpha");
  int disconnected = 0, unsent = 0;
  // The threads may write in any order, so it is not known which request is the blocked one. The
  // replies are therefore counted by their text.
  for (auto& r : requests) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto reply = r.get();
    ASSERT_FALSE(reply);
    disconnected += reply.error() == "Radio disconnected.";
    unsent += reply.error() == "Radio connection unavailable";
  }
  // The four that were written were waiting for a reply and are failed by the disconnect. The
  // fifth was still in its write, which fails once the engine is stopped, and so reports a lost
  // connection.
  EXPECT_EQ(disconnected, 4);
  EXPECT_EQ(unsent, 1);
}

}  // namespace
}  // namespace kv3::voice
