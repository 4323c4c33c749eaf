// What the game companion's page commands cost: reading a whole 16 MB session
// log in 2 MB pieces (file read plus base64), and one radio location poll of a
// profile whose Game.log has not grown (the page's steady state).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "game_companion/commands.hpp"
#include "game_companion/radio_location.hpp"
#include "game_companion/session_logs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kv3;
using namespace kv3::game_companion;

constexpr const char* kProfile = "6f1c2d3e-4b5a-4968-8776-a5b4c3d2e1f0";

// A clipboard nobody owns.
class QuietClipboard : public platform::Clipboard {
 public:
  // The number stays constant, so the clipboard never appears to change between passes.
  uint32_t sequence_number() override { return 1; }
  bool owner_is_game() override { return false; }
  platform::ClipboardText read_text(size_t) override { return {true, std::nullopt}; }
};

// A profile bound to a real log file and already read to its end, so the timed loops start after
// the catch-up. The destructor deletes the folder.
struct Bound {
  explicit Bound(const std::string& log_text) {
    // The process id keeps parallel runs apart, but two Bound objects alive in one process would
    // share this folder, and the first destroyed would delete it for both.
    root = fs::temp_directory_path() / ("kv3-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "LIVE");
    log = root / "LIVE" / "Game.log";
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before the log is bound.
    std::ofstream(log, std::ios::binary) << log_text;
    state = std::make_unique<State>(std::make_shared<ManualClock>(), std::make_shared<QuietClipboard>());
    where = *profile_key_and_path(root / "local", "qdr-corp", kProfile, "Jon_Arris");
    if (!bind_game_log(*state, where, log, "Jon_Arris")) std::abort();
    while (true) {  // read to the end once
      // A failed pass or an empty answer ends the loop too, not only a finished catch-up.
      auto s = run_status_pass(*state, where, "Jon_Arris", std::nullopt, true);
      if (!s || !*s || !(**s).catching_up) break;
    }
  }
  ~Bound() { fs::remove_all(root); }
  fs::path root, log;
  std::unique_ptr<State> state;
  ProfileLocation where;
};

void BM_SessionLogWhole16MB(benchmark::State& st) {
  std::string text;
  while (text.size() < kMaxSessionLogBytes)
    text += "<2025-04-19T08:06:15.000Z> [Notice] <Other> a line of the game's log with some words in it\n";
  // The loop above can overshoot by part of a line; the cut makes the file exactly the maximum
  // size, so its last line may be incomplete.
  text.resize(kMaxSessionLogBytes);
  Bound bound(text);
  for (auto _ : st) {
    for (uint64_t offset = 0; offset < kMaxSessionLogBytes; offset += kSessionLogChunk) {
      auto piece = read_session_log(*bound.state, bound.where, {"Game.log", offset, kMaxSessionLogBytes});
      if (!piece) st.SkipWithError(piece.error().c_str());
      benchmark::DoNotOptimize(piece);
    }
  }
  // Each iteration reads the whole log once, so the rate counts log bytes, not the longer base64
  // text.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kMaxSessionLogBytes));
}
BENCHMARK(BM_SessionLogWhole16MB)->Unit(benchmark::kMillisecond);

void BM_RadioLocationIdlePoll(benchmark::State& st) {
  // The handle in this login line is the one Bound binds with.
  std::string text = "<2025-04-19T08:06:14.200Z> [Notice] <Legacy login response> User Login Success - "
                     "Handle[Jon_Arris]\n";
  for (int i = 0; i < 20000; ++i) text += "<2025-04-19T08:06:15.000Z> [Notice] <Other> filler line\n";
  text += "<2025-04-19T08:07:00.000Z> [Notice] <SHUDEvent_OnNotification> Added notification \"Entered Hurston "
          "Jurisdiction: \" [3] to queue.\n";
  Bound bound(text);
  for (auto _ : st) {
    // Nothing is appended between iterations, so each pass finds the log as the last one left it.
    auto s = run_status_pass(*bound.state, bound.where, "Jon_Arris", std::nullopt, true);
    // The answer can be moved from because every iteration makes a new one.
    auto text_out = write_radio_location(companion_location_for_radio(std::move(**s)));
    benchmark::DoNotOptimize(text_out);
  }
}
BENCHMARK(BM_RadioLocationIdlePoll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
