// Game.log reading speed:
//  1. a full catch-up through status passes, against a bare loop that only
//     reads the same file and splits its lines, on the largest real Game.log
//     and on a log of about 1 MB (a player's first connection reads such a log
//     in one pass, where the fixed cost of a pass weighs most); the target is
//     a catch-up at least 0.8 as fast as the bare loop on both;
//  2. one status pass after 100 lines were appended to a log, for logs of
//     about 1 MB and 50 MB (the cost must not grow with the file).
// Every figure is a median of many runs; the catch-up runs also print their spread.
// Prints the figures; run by hand (make bench, then build/bench/bench_game_tail_bench).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game_companion/commands.hpp"
#include "game_companion/profiles.hpp"
#include "game_companion/tail.hpp"
#include "stats.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kv3::bench::median;

class NoClipboard : public kv3::platform::Clipboard {
 public:
  uint32_t sequence_number() override { return 0; }
  bool owner_is_game() override { return false; }
  kv3::platform::ClipboardText read_text(size_t) override { return {}; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the file 1 MiB at a time and splits it into lines; nothing else. The
// unfinished last line of a chunk moves to the front of the buffer.
size_t bare_read_and_split(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  static std::vector<char> buffer(2 << 20);
  size_t kept = 0, lines = 0, line_bytes = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data() + kept, 1 << 20);
    if (n <= 0) break;
    const char* p = buffer.data();
    const char* end = p + kept + static_cast<size_t>(n);
    while (true) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) break;
      std::string_view line(p, static_cast<size_t>(nl - p));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_bytes += line.size();
      ++lines;
      p = nl + 1;
    }
    kept = static_cast<size_t>(end - p);
    std::memmove(buffer.data(), p, kept);
  }
  ::close(fd);
  return lines + line_bytes;  // keeps the loop from being optimised away
}

struct Companion {
  explicit Companion(const fs::path& folder)
      : state(std::make_shared<kv3::ManualClock>(), std::make_shared<NoClipboard>()),
        where{"bench:profile:" + kv3::game_companion::normalize_handle("Jon_Arris"), folder / "jon_arris.json"} {}
  // Binds the log and runs status passes until catching up ends; returns the passes.
  int catch_up(const fs::path& log, const std::string& handle) {
    auto bound = kv3::game_companion::bind_game_log(state, where, log, handle);
    if (!bound) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().c_str());
      std::exit(1);
    }
    int passes = 1;
    bool catching = bound->catching_up;
    while (catching) {
      auto answer = pass(handle);
      catching = (*answer)->catching_up;
      ++passes;
    }
    return passes;
  }
  // Forgets the reading, then runs status passes until catching up ends: a
  // whole catch-up from the first byte through status passes alone.
  int reread(const std::string& handle) {
    {
      auto profiles = state.profiles.lock();
      auto opened = kv3::game_companion::open_profile(*profiles, where.key, where.file);
      kv3::game_companion::start_reading_over(**opened);
    }
    int passes = 0;
    bool catching = true;
    while (catching) {
      catching = (*pass(handle))->catching_up;
      ++passes;
    }
    return passes;
  }
  kv3::Result<kv3::game_companion::StatusAnswer> pass(const std::string& handle) {
    return kv3::game_companion::run_status_pass(state, where, handle, std::nullopt, false);
  }
  kv3::game_companion::State state;
  kv3::game_companion::ProfileLocation where;
};

std::string handle_of(const std::string& text) {
  auto at = text.find("Handle[");
  if (at == std::string::npos) return "Jon_Arris";
  auto end = text.find(']', at);
  return text.substr(at + 7, end - at - 7);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole copies of the log's text, then its lines up to `target` bytes, cut at a line end.
void write_log_of_size(const fs::path& log, const std::string& text, size_t target) {
  std::ofstream out(log, std::ios::binary);
  size_t written = 0;
  while (written + text.size() <= target) {
    out << text;
    written += text.size();
  }
  size_t cut = text.rfind('\n', target - written - 1);
  if (cut != std::string::npos) out << std::string_view(text).substr(0, cut + 1);
}

constexpr double kTarget = 0.80;

// Times a whole catch-up of `log` against the bare loop on the same file: 41
// runs, the two interleaved so that load on the machine falls on both, warm
// cache. Prints the medians and whether catch-up meets the target.
bool compare_catch_up(const fs::path& log, const std::string& handle, const fs::path& folder) {
  fs::create_directories(folder);
  Companion companion(folder);
  companion.catch_up(log, handle);
  std::vector<double> bare, catching, ratios;
  int passes = 0;
  for (int run = 0; run < 41; ++run) {
    auto t0 = Clock::now();
    volatile size_t sink = bare_read_and_split(log);
    (void)sink;
    bare.push_back(seconds_since(t0));
    auto t1 = Clock::now();
    passes = companion.reread(handle);
    catching.push_back(seconds_since(t1));
    ratios.push_back(bare.back() / catching.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double mb = static_cast<double>(fs::file_size(log)) / 1e6;
  const double ratio = median(ratios);
  std::printf("%.1f MB log:\n", mb);
  std::printf("  bare read and split:   %8.1f MB/s, %8.1f us (median of %zu)\n", mb / median(bare),
              median(bare) * 1e6, bare.size());
  std::printf("  catch-up:              %8.1f MB/s, %8.1f us (median of %zu; status passes: %d)\n",
              mb / median(catching), median(catching) * 1e6, catching.size(), passes);
  std::printf("  catch-up / bare:       %8.2f (quartiles %.2f-%.2f; target at least %.2f: %s)\n", ratio,
              ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4], kTarget, ratio >= kTarget ? "met" : "not met");
  return ratio >= kTarget;
}

}  // namespace

int main() {
  const fs::path logs = fs::path(KV3_REALDATA_DIR) / "logs";
  if (!fs::is_directory(logs)) {
    std::printf("skipped: no real Game.log files at %s\n", logs.c_str());
    return 0;
  }
  fs::path largest;
  for (const auto& f : fs::directory_iterator(logs))
    if (largest.empty() || f.file_size() > fs::file_size(largest)) largest = f.path();
  const std::string text = read_all(largest);
  const std::string handle = handle_of(text);
  const fs::path work = fs::temp_directory_path() / ("kv3-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // 1. Catch-up against the bare loop, on a copy of the largest log that the
  // runs may touch and on its first lines up to about 1 MB.
  const fs::path largest_copy = work / "Game.log";
  fs::copy_file(largest, largest_copy);
  std::printf("largest real log: %s\n", largest.filename().c_str());
  bool met = compare_catch_up(largest_copy, handle, work / "c");
  const fs::path small = work / "Game-1MB.log";
  write_log_of_size(small, text, 1'000'000);
  met = compare_catch_up(small, handle, work / "c1") && met;
  std::printf("catch-up target (at least %.2f of the bare loop on both logs): %s\n", kTarget, met ? "met" : "NOT MET");

  // 2. One pass after 100 new lines, on logs of two sizes.
  std::string hundred;
  {
    size_t from = text.size() / 2;
    from = text.find('\n', from) + 1;
    for (int i = 0; i < 100; ++i) {
      size_t end = text.find('\n', from) + 1;
      hundred += text.substr(from, end - from);
      from = end;
    }
  }
  for (size_t target : {size_t(1'000'000), size_t(50'000'000)}) {
    fs::path log = work / "Game-sized.log";
    write_log_of_size(log, text, target);
    fs::remove_all(work / "p");
    fs::create_directories(work / "p");
    Companion sized(work / "p");
    sized.catch_up(log, handle);
    const double log_mb = static_cast<double>(fs::file_size(log)) / 1e6;
    std::vector<double> times;
    for (int run = 0; run < 41; ++run) {
      std::ofstream(log, std::ios::binary | std::ios::app) << hundred;
      auto t0 = Clock::now();
      auto answer = sized.pass(handle);
      times.push_back(seconds_since(t0));
      if (!answer || (*answer)->catching_up) std::printf("unexpected answer\n");
    }
    std::printf("one pass after 100 new lines, %5.1f MB log: %7.1f us (median of %zu)\n", log_mb,
                median(times) * 1e6, times.size());
  }
  fs::remove_all(work);
  return 0;
}
