// The radio engine child and its line protocol, against the fake engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "radio_fixture.hpp"

namespace kv3::voice {
namespace {

using namespace std::chrono_literals;
using test::FakeEngineFolder;

// Expected when the engine or its transport library is absent. The next text is for files that are
// present but do not match the manifest's digest.
const char* kMissing = "The radio engine or transport is missing. Reinstall ULMIX Zadider.";
const char* kUnverified = "The radio engine or transport could not be verified. Reinstall ULMIX Zadider.";

// Joins "alpha" so that engine messages have a window to arrive in. No engine runs after SetUp;
// the first exchange() that passes its checks starts one, which is why the tests can count starts
// from zero. The "fake" member of a request lists actions that the fake engine carries out in
// order.
class RadioEngine : public test::RadioFixture {
 protected:
  void SetUp() override {
    open_workspace("alpha");
    pretend_joined("alpha");
  }
  // Looks at the slot under its lock, so it waits while a request holds the engine.
  bool engine_slot_empty() {
    return state().engine.with([](auto& e) { return !e.has_value(); });
  }
};

// A "devices" control padded so that its JSON text, request id included, is
// `total` bytes long.
Json padded(size_t total) {
  // The id is measured as 36 characters, the length of a UUID in text form, then taken out again
  // because exchange() adds the real one. The text with an empty pad is 78 bytes, so a total of
  // 16384 gives 16306 letters, each one byte in JSON. The total must be at least 78, or the
  // subtraction wraps round.
  Json r = {{"kind", "devices"}, {"pad", ""}, {"requestId", std::string(36, 'x')}};
  size_t base = r.dump().size();
  r.erase("requestId");
  r["pad"] = std::string(total - base, 'p');
  return r;
}

TEST_F(RadioEngine, RequestsUpTo16384BytesAreSentLongerOnesRefusedAfterTheStart) {
  auto refused = exchange(padded(16385));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Radio request too large");
  // The size is checked after the engine is up, so the refused request has already started one and
  // the next request uses it.
  EXPECT_TRUE(engine.wait_for_starts(1));

  auto sent = exchange(padded(16384));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["ok"], true);
  auto received = engine.requests();
  // Only the second request arrived: nothing of the refused one was written to the engine.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].dump().size(), 16384u);
  EXPECT_EQ(received[0]["requestId"], (*sent)["requestId"]);
  EXPECT_EQ(engine.starts(), 1);
  // Neither the refusal nor the answered request leaves an entry behind in the pending table.
  EXPECT_EQ(pending_count(), 0u);
}

// Output that is not a protocol line ends the reader: waiting requests fail,
// pages hear "disconnected", the engine is stopped even though it still runs,
// and the next request gets a fresh engine at once.
TEST_F(RadioEngine, ProtocolErrorStopsTheEngineAndTheNextRequestStartsANewOne) {
  const Json disconnected = {{"kind", "disconnected"}};
  // In turn: text that is not JSON, a line one byte over the limit of 131072, two values on one
  // line, and arrays one level over the limit of 512. At two brackets a level, 65535 levels take
  // 131070 bytes, which still fits the line limit, so the last one has to be refused for its
  // depth.
  Json bad_lines[] = {Json{{"raw", "not json"}}, Json{{"long", 131073}}, Json{{"raw", "{\"a\":1}{\"b\":2}"}},
                      Json{{"nest", 513}}, Json{{"nest", 65535}}};
  // Counts the engines that have ended. Each sends one "disconnected", so the same number serves
  // for starts and events; every round uses two engines.
  int starts = 0;
  for (const auto& line : bad_lines) {
    SCOPED_TRACE(line.dump());
    auto failed = exchange({{"kind", "devices"}, {"fake", {line}}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The radio engine stopped.");
    ++starts;
    EXPECT_TRUE(eventually([&] { return count_events("workspace-alpha", disconnected) == size_t(starts); }));
    EXPECT_TRUE(eventually([&] { return engine_slot_empty(); }));
    // The engine that wrote the line was still reading: it is stopped and
    // reaped, not left running.
    int pid = engine.start_pids().back();
    // Signal 0 delivers nothing and only asks whether the process exists. A dead child that has
    // not been reaped still exists, so ESRCH proves both the stop and the reaping.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "engine " << pid;

    auto next = exchange({{"kind", "devices"}});
    ASSERT_TRUE(next) << next.error();
    // The engine answering here is running and not yet in the count, hence the one more.
    EXPECT_EQ(engine.starts(), starts + 1);
    (void)exchange({{"kind", "devices"}, {"fake", {{{"exit", 0}}}}});  // ends that engine too
    // Waits for this engine's end as well, so that the next round starts from a settled total.
    EXPECT_TRUE(eventually([&] { return count_events("workspace-alpha", disconnected) == size_t(starts + 1); }));
    ++starts;
  }
}

// Valid JSON keeps the engine: a repeated member (the later one counts) and
// arrays nested 512 deep.
TEST_F(RadioEngine, RepeatedMembersAndDeepNestingAreStillJson) {
  auto reply = exchange({{"kind", "devices"},
                         {"fake",
                          {{{"raw", R"({"kind":"x","kind":"y"})"}},
                           {{"nest", 512}},
                           {{"reply", {{"ok", true}}}}}}});
  ASSERT_TRUE(reply) << reply.error();
  // The two lines without a request id and the reply itself all go to the page, so there are three
  // events.
  EXPECT_TRUE(eventually([&] { return events("workspace-alpha").size() == 3; }));
  EXPECT_EQ(events("workspace-alpha")[0], (Json{{"kind", "y"}}));
  EXPECT_EQ(engine.starts(), 1);
}

TEST_F(RadioEngine, ALineOf131072BytesIsStillALine) {
  auto reply = exchange({{"kind", "devices"}, {"fake", {{{"long", 131072}}, {{"reply", {{"ok", true}}}}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(engine.starts(), 1);
  EXPECT_TRUE(eventually([&] { return events("workspace-alpha").size() == 2; }));
  // The line is one JSON string. Its two quotes and the line end take the other three bytes, so
  // the limit includes the line end.
  EXPECT_EQ(events("workspace-alpha")[0].get<std::string>().size(), 131072u - 3);
}

TEST_F(RadioEngine, LateReplyIsNotRoutedButStillReachesPages) {
  auto waiting = exchange_async({{"kind", "devices"}, {"fake", {{{"hold", true}}}}});
  ASSERT_TRUE(engine.wait_for_requests(1));
  // The clock may move only once the request is waiting on it; advanced earlier, the 15 seconds
  // would be counted from the later time and the request would not run out.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(14s);
  // The short wait is in real time, to show that 14 seconds on the test clock are not enough. One
  // more second reaches the limit of 15.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  auto late = waiting.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "The radio is not responding.");
  EXPECT_EQ(pending_count(), 0u);

  // "release" makes the fake engine send the held reply, still with the old id. That id left the
  // pending table on timeout, so the message cannot be taken for the answer to the new request and
  // goes to the pages as an ordinary event.
  std::string held_id = engine.requests()[0]["requestId"];
  auto next = exchange({{"kind", "devices"}, {"fake", {{{"release", true}}, {{"reply", {{"ok", true}}}}}}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["ok"], true);
  EXPECT_TRUE(eventually([&] { return count_events("workspace-alpha", {{"late", true}, {"requestId", held_id}}) == 1; }));
}

TEST_F(RadioEngine, EngineFilesAreVerifiedBeforeEveryStart) {
  struct Case {
    const char* what;
    std::function<void(FakeEngineFolder&, Json&)> change;
    std::string message;
  } cases[] = {
      {"transport library missing",
       [](FakeEngineFolder& f, Json&) { std::filesystem::remove(f.path() / "libmsquic.so.2"); }, kMissing},
      {"engine missing", [](FakeEngineFolder& f, Json&) { std::filesystem::remove(f.path() / "ulmix-voice-linux"); },
       kMissing},
      {"audio library altered",
       [](FakeEngineFolder& f, Json&) { std::ofstream(f.path() / "libSDL3.so.0", std::ios::app) << "x"; }, kUnverified},
      {"digest in upper case",
       [](FakeEngineFolder&, Json& m) {
         // The digest has the same value and length, only in capitals. It is compared as
         // lower-case text, so this is a mismatch, while a digest one character short is treated
         // like none at all.
         std::string d = m["sha256"];
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         m["sha256"] = d;
       },
       kUnverified},
      {"another platform", [](FakeEngineFolder&, Json& m) { m["platform"] = "windows-x64"; },
       "The radio platform could not be verified."},
      {"no engine digest", [](FakeEngineFolder&, Json& m) { m.erase("sha256"); },
       "This desktop build does not include the radio engine."},
      {"short engine digest",
       [](FakeEngineFolder&, Json& m) { m["sha256"] = m["sha256"].get<std::string>().substr(1); },
       "This desktop build does not include the radio engine."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that a removed or altered file does not carry over into the
    // next one.
    FakeEngineFolder folder;
    Json manifest = folder.manifest();
    c.change(folder, manifest);
    // The manifest and the folder are replaced between requests, which works because they are read
    // again for each start.
    state().config.manifest = manifest.dump();
    state().config.voice_folder = folder.path();
    auto reply = exchange({{"kind", "devices"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
    // The fake engine records its own starts, so zero shows that the check failed before the
    // program was run.
    EXPECT_EQ(folder.starts(), 0);
    EXPECT_TRUE(engine_slot_empty());
  }
}

TEST_F(RadioEngine, VoiceFolderIsTheResourceFolderOnes) {
  // Without a configured folder, "voice" below the resource folder is used. With the resource path
  // empty as well there is nowhere to look, which gives a text of its own instead of the one for
  // missing files.
  state().config.voice_folder.reset();
  app.paths_.resources.clear();
  auto unknown = exchange({{"kind", "devices"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Radio unavailable");

  app.paths_.resources = resources.path();
  // A link stands in for the folder, so the files are checked and started through it. The earlier
  // failure is not remembered.
  std::filesystem::create_directory_symlink(engine.path(), resources.path() / "voice");
  auto reply = exchange({{"kind", "devices"}});
  EXPECT_TRUE(reply) << reply.error();
  EXPECT_EQ(engine.starts(), 1);
}

TEST_F(RadioEngine, ExitedEngineIsVerifiedAndStartedAgainByTheNextRequest) {
  ASSERT_TRUE(exchange({{"kind", "devices"}}));
  // The engine exits instead of replying, which fails the waiting request at once, without the
  // timeout.
  auto exited = exchange({{"kind", "devices"}, {"fake", {{{"exit", 3}}}}});
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "The radio engine stopped.");

  // The library passed its check before the first start. Altering it now shows that an earlier
  // success is not reused for a restart.
  std::ofstream(engine.path() / "libSDL3.so.0", std::ios::app) << "changed";
  auto refused = exchange({{"kind", "devices"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnverified);
  // A manifest made from the altered files matches them again, so the same folder is accepted.
  state().config.manifest = engine.manifest_text();
  EXPECT_TRUE(exchange({{"kind", "devices"}}));
  // The first request and the last one started an engine; the refused one did not.
  EXPECT_EQ(engine.starts(), 2);
}

TEST_F(RadioEngine, StaleGenerationStartsAndSendsNothing) {
  // A caller passes the generation it began with. One that differs from the current value is
  // refused before an engine is started, so a connect overtaken by a disconnect has no effect.
  auto reply = exchange({{"kind", "connect"}}, state().generation.load() + 1);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Radio request cancelled.");
  EXPECT_TRUE(engine_slot_empty());
  EXPECT_EQ(engine.starts(), 0);
}

// A recognised code wins over the private text and gets the prefix "voice-"; codes are matched by
// case. The engine's own text is passed on only when privateReply is the boolean true and error is
// a string, even an empty one. A private reply whose error is no string gets the private fallback,
// the rest the general one.
TEST(EngineErrorText, CodesAndPrivateReplies) {
  struct Case {
    Json reply;
    std::string text;
  } cases[] = {
      {{{"code", "organization-full"}}, "voice-organization-full"},
      {{{"code", "relay-full"}, {"privateReply", true}, {"error", "x"}}, "voice-relay-full"},
      {{{"code", "RELAY-FULL"}}, "The radio could not complete this request."},
      {{{"privateReply", true}, {"error", "Net not found."}}, "Net not found."},
      {{{"privateReply", true}, {"error", ""}}, ""},
      {{{"privateReply", true}, {"error", 4}}, "Private radio is unavailable."},
      {{{"privateReply", "true"}, {"error", "x"}}, "The radio could not complete this request."},
      {Json::object(), "The radio could not complete this request."},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_error_text(c.reply), c.text) << c.reply.dump();
}

TEST_F(RadioEngine, MessagesUpdateTheStoredStateAndReachPagesUnlessPrivate) {
  Json actions = {
      {{"levels", 1}},
      {{"state", {{"connected", true}}}},
      {{"levels", 1}},
      {{"send", 5}},
      {{"send", {{"privateReply", true}, {"kind", "net-list"}}}},
      {{"error", {{"code", "relay-full"}, {"privateReply", true}}}},
  };
  auto reply = exchange({{"kind", "devices"}, {"fake", actions}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "voice-relay-full");
  // What is stored is the content of the "state" member with the two peak fields beside it, not
  // the message as received.
  EXPECT_EQ(state().engine_state.snapshot(), (Json{{"connected", true}, {"inputPeak", 0}, {"outputPeak", 0}}));
  // Everything but the two private messages, in order.
  EXPECT_TRUE(eventually([&] { return events("workspace-alpha").size() == 4; }));
  auto seen = events("workspace-alpha");
  EXPECT_EQ(seen[0]["kind"], "levels");
  EXPECT_EQ(seen[1], (Json{{"state", {{"connected", true}}}}));
  // Index 2 is the second levels message. A bare number is not an object, yet it is valid JSON and
  // is passed on unchanged.
  EXPECT_EQ(seen[3], 5);

  // A code that is not recognised gives the general text. Without privateReply the error message
  // does both jobs: it answers the request and appears as the fifth event.
  auto error = exchange({{"kind", "devices"}, {"fake", {{{"error", {{"code", "busy"}}}}}}});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "The radio could not complete this request.");
  EXPECT_TRUE(eventually([&] { return events("workspace-alpha").size() == 5; }));
  EXPECT_EQ(events("workspace-alpha")[4]["kind"], "error");
}

}  // namespace
}  // namespace kv3::voice
