#pragma once
// Runs the screen reader program once for one mode and turns what it prints
// into a JSON value or a user-facing message.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3/base/clock.hpp"
#include "kv3/base/json_strict.hpp"
#include "kv3/base/result.hpp"

namespace kv3::platform {
class ChildProcess;
}

namespace kv3::game_screen {

// The readers running now, so that the program's end can stop them: a
// reading still under way does not outlive a quit. Any thread.
class RunningReaders {
 public:
  // A reader listed once the program is ending is killed at once.
  void add(std::shared_ptr<platform::ChildProcess> reader);
  void remove(const platform::ChildProcess* reader);
  // Kills every reader listed, and what each started.
  void end_with_program();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::shared_ptr<platform::ChildProcess>> readers_;
};

// The reader where the installation puts it: in the program's library folder
// (<prefix>/lib/space.qdrcorp.kv3.public/kv3-screen-reader), else beside the
// program (the build tree).
std::filesystem::path installed_reader();

// The most output a reader may print, in bytes.
inline constexpr size_t kMaxReaderOutput = 2'500'000;

struct ReaderRun {
  std::filesystem::path program;  // the reader
  std::string mode;               // a checked constant of the callers
  std::optional<std::filesystem::path> image_path;  // mode "image" only
  unsigned timeout_seconds = 0;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RunningReaders> running;  // where the reader is listed while it runs; none in some tests
};

// Blocks its thread until the reader has ended or was stopped at the time
// limit. The reader's JSON line is handed on unchecked.
Result<Json> run_screen_reader(const ReaderRun& run);

// The first line of the output that, trimmed of white space, begins with "{";
// the line as it stands (without its line ending).
std::optional<std::string_view> first_json_line(std::string_view text);

}  // namespace kv3::game_screen
