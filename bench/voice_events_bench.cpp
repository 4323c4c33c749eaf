// The radio's event path under load: the fake radio engine (tests/fakes)
// writes "levels" messages as fast as it can; the program's reader thread
// dispatches each to the joined workspace's shown window, whose page counts
// the "ulmix:voice" events it hears. Printed per run: messages per second
// from the first line to the page's last event, the page's received count,
// and the main loop's latency meanwhile (a probe thread posts a callback to
// the loop every 5 ms and measures how late it runs).
// Run by hand under an X server:
//   tests/gui/with-x.sh build/bench/bench_voice_events_bench [messages] [runs]
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "host/gtk.hpp"
#include "kv3/base/crypto.hpp"
#include "config/local_assets.hpp"
#include "shell/startup.hpp"
#include "stats.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

using kv3::bench::percentile;

const std::string kLabel = "workspace-bench";
const std::string kPage = "kv3://localhost/index.html";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A voice folder holding the fake engine and its libraries, and the manifest
// naming their digests.
std::string make_voice_folder(const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(KV3_FAKE_RADIO_ENGINE, dir / kv3::voice::kEngineFile, fs::copy_options::overwrite_existing);
  std::ofstream(dir / kv3::voice::kSdlFile) << "fake audio library\n";
  std::ofstream(dir / kv3::voice::kMsquicFile) << "fake transport library\n";
  Json manifest = {{"protocol", 2},
                   {"features", Json::array()},
                   {"version", "bench"},
                   {"platform", "linux-x64"},
                   {"sha256", kv3::sha256_hex(read_bytes(dir / kv3::voice::kEngineFile))},
                   {"sdlSha256", kv3::sha256_hex(read_bytes(dir / kv3::voice::kSdlFile))},
                   {"msquicSha256", kv3::sha256_hex(read_bytes(dir / kv3::voice::kMsquicFile))}};
  return manifest.dump();
}

// Posts a callback to the main loop every 5 ms and keeps how late each ran.
class LoopProbe {
 public:
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        auto* sent = new Clock::time_point(Clock::now());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* probe = static_cast<std::pair<LoopProbe*, Clock::time_point*>*>(p);
              auto late = Clock::now() - *probe->second;
              {
                std::lock_guard lock(probe->first->mutex_);
                probe->first->samples_.push_back(std::chrono::duration<double, std::milli>(late).count());
              }
              delete probe->second;
              delete probe;
              return G_SOURCE_REMOVE;
            },
            new std::pair<LoopProbe*, Clock::time_point*>(this, sent), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Stops posting; returns the samples so far (late callbacks still to run
  // are dropped from the figures).
  std::vector<double> stop() {
    running_ = false;
    thread_.join();
    std::lock_guard lock(mutex_);
    auto out = std::move(samples_);
    samples_.clear();
    return out;
  }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (std::string(KV3_FAKE_RADIO_ENGINE).empty()) {
    std::fprintf(stderr, "this benchmark needs the tests' fake radio engine: configure with KV3_TESTS=ON\n");
    return 1;
  }
  char pattern[] = "/tmp/kv3-voice-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  for (const char* sub : {"data", "config", "cache", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  const std::string manifest = make_voice_folder(root / "voice");

  auto context = kv3::lib::on_config_thread(
      [] { return kv3::config::generated_context(kv3::config::compiled_asset_table()); });
  kv3::lib::RunOptions options;
  options.setup = [&](host::App& app) -> kv3::Status {
    auto& radio = app.state<kv3::voice::State>();
    radio.config.manifest = manifest;
    radio.config.voice_folder = root / "voice";
    return {};
  };
  auto builder = kv3::lib::make_builder(options);
  builder.access_check(context.access);
  auto backend = host::gtk::make_backend({"kv3-voice-bench"});
  auto built = backend->build(std::move(builder), kv3::config::host_config(context));
  if (!built) {
    std::fprintf(stderr, "the host could not be built: %s\n", built.error().c_str());
    return 1;
  }
  auto* gtk = dynamic_cast<host::gtk::GtkApplication*>(built->get());
  host::App& app = (*built)->app();

  // A shown window of the joined workspace, its page counting radio events.
  if (!app.build_window({.label = kLabel, .url = kPage, .inner_size = {400, 300}})) return 1;
  if (!gtk->run_until([&] { return gtk->page_loaded(kLabel, kPage); }, std::chrono::seconds(60))) return 1;
  auto installed = gtk->eval_sync(kLabel,
                                  "window.voiceLevels = 0; window.voiceOther = 0;"
                                  "window.addEventListener('ulmix:voice', (e) => {"
                                  "  if (e.detail && e.detail.kind === 'levels') window.voiceLevels++;"
                                  "  else window.voiceOther++; });"
                                  "return true;");
  if (!installed) return 1;
  auto& radio = app.state<kv3::voice::State>();
  radio.workspace.with([](auto& w) { w = "bench"; });

  std::printf("levels messages per run: %d, runs: %d\n", messages, runs);
  std::printf("%4s %10s %12s %10s %10s %10s %10s %10s\n", "run", "seconds", "msgs/s", "received", "loop p50",
              "loop p99", "loop max", "samples");
  int received_total = 0;
  LoopProbe probe;  // outlives every callback it posts
  for (int run = 1; run <= runs; ++run) {
    (void)gtk->eval_sync(kLabel, "window.voiceLevels = 0; return true;");
    probe.start();
    auto started = Clock::now();
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      Json request = {{"kind", "diagnostics"},
                      {"fake", Json::array({Json{{"levels", messages}}, Json{{"reply", {{"ok", true}}}}})}};
      auto reply = kv3::voice::run_engine_exchange(app, std::nullopt, request);
      if (!reply) std::fprintf(stderr, "the engine answered: %s\n", reply.error().c_str());
      answered = true;
    });
    // The page is asked for its count every 20 ms, so that the asking adds
    // little to the loop being measured.
    int received = 0;
    auto asked = Clock::now();
    gtk->run_until(
        [&] {
          if (Clock::now() - asked < std::chrono::milliseconds(20)) return false;
          asked = Clock::now();
          auto count = gtk->eval_sync(kLabel, "return window.voiceLevels;");
          received = count && count->is_number() ? count->get<int>() : received;
          return answered && received >= messages;
        },
        std::chrono::seconds(120));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    sender.join();
    auto samples = probe.stop();
    gtk->run_until([] { return false; }, std::chrono::milliseconds(100));  // lets the last probes run
    received_total += received;
    std::printf("%4d %10.3f %12.0f %10d %8.2fms %8.2fms %8.2fms %10zu\n", run, seconds, received / seconds, received,
                percentile(samples, 0.5), percentile(samples, 0.99), percentile(samples, 1.0), samples.size());
    std::fflush(stdout);
  }

  kv3::voice::shut_down_engine(radio);
  std::error_code ec;
  fs::remove_all(root, ec);
  return received_total == messages * runs ? 0 : 2;
}
