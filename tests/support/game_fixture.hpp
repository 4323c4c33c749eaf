#pragma once
// Shared pieces of the game companion tests: a private folder, a Game.log the
// test writes, and a fake application with the companion's state on a manual
// clock and a fake clipboard.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_clipboard.hpp"
#include "fake_host.hpp"
#include "game_companion/state.hpp"
#include "kv3/base/clock.hpp"

namespace kv3::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kv3-game-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The player whose Game.log the tests write, and the log line of a login.
inline constexpr const char* kPlayer = "Jon_Arris";
inline std::string login(const std::string& handle = kPlayer) {
  return "<2025-04-19T08:06:14.200Z> [Notice] <Legacy login response> User Login Success - Handle[" + handle + "]\n";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
inline void append_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

inline constexpr const char* kProfileId = "6f1c2d3e-4b5a-4968-8776-a5b4c3d2e1f0";
inline constexpr const char* kSlug = "qdr-corp";

// A fake application whose local data folder is private to the test.
struct CompanionApp {
  CompanionApp() : app(host::Paths{dir.path() / "local", dir.path() / "roaming", dir.path() / "res"}) {
    state = std::make_shared<game_companion::State>(clock, clipboard);
    app.manage(state);
  }
  std::filesystem::path collection_folder() const {
    return dir.path() / "local" / "game-companion" / kSlug / kProfileId;
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  host::fake::FakeApp app;
  std::shared_ptr<game_companion::State> state;
};

}  // namespace kv3::testing
