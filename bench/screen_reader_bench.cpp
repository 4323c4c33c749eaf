// The time of one screen reading: a watch-mining sample and a review reading
// of the stand-in game window at 1920×1080, measured in this process (the
// reader's own work: finding the game, copying, recognising) and, for the
// sample, as the program sees it: the reader started through the launcher.
// Run by hand under an X server with a window manager:
//   KV3_WM=openbox tests/gui/with-x.sh build/bench/bench_screen_reader_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "game_screen/launcher.hpp"
#include "helper_process.hpp"
#include "screen_reader/reader.hpp"
#include "x_desk.hpp"  // last: Xlib macros

namespace {

using Clock = std::chrono::steady_clock;

// Runs `once` `runs` times; prints the median and the fastest, in ms.
void measure(const char* what, int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!once()) {
      std::printf("%-44s failed\n", what);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.1f ms   fastest %8.1f ms   (%d runs)\n", what, ms[ms.size() / 2], ms.front(), runs);
}

bool read_ok(const std::string& line) {
  if (line.find("\"message\":null") != std::string::npos) return true;
  std::fprintf(stderr, "%s\n", line.substr(0, 300).c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // One OpenMP thread, as the launcher starts the reader: the OpenMP runtime
  // reads it when it loads, so the bench starts itself again with it.
  if (const char* limit = std::getenv("OMP_THREAD_LIMIT"); !limit || std::string(limit) != "1") {
    setenv("OMP_THREAD_LIMIT", "1", 1);
    execv("/proc/self/exe", argv);
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  kv3::test::XDesk desk;
  if (!desk.ok()) {
    std::fprintf(stderr, "run under an X server with a window manager (see the top of this file)\n");
    return 2;
  }
  kv3::test::HelperProcess game(KV3_STAND_IN_GAME,
                                "C:\\Program Files\\Roberts Space Industries\\StarCitizen\\LIVE\\Bin64\\StarCitizen.exe",
                                {"fullscreen"});
  std::string line;
  do line = game.line();
  while (line.rfind("ready ", 0) != 0 && line.find('<') == std::string::npos);
  const unsigned long window = std::stoul(line.substr(std::min(line.size(), size_t(6))), nullptr, 16);
  if (!desk.bring_to_front(window)) {
    std::fprintf(stderr, "the stand-in game did not come to the front\n");
    return 1;
  }

  std::printf("stand-in game window 1920x1080\n");
  measure("watch-mining sample (in process)", runs,
          [] { return read_ok(kv3::screen_reader::run({"watch-mining", std::nullopt, {}})); });
  measure("review reading (in process, no 5 s wait)", runs,
          [] { return read_ok(kv3::screen_reader::run({"review", std::nullopt, std::chrono::milliseconds(0)})); });
  measure("watch-mining sample (reader process)", runs, [] {
    auto got = kv3::game_screen::run_screen_reader(
        {KV3_SCREEN_READER, "watch-mining", std::nullopt, 12, kv3::system_clock()});
    return got.ok() && (*got)["message"].is_null();
  });
  return 0;
}
