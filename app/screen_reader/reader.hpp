#pragma once
// One run of the screen reader: reads the game window (or an image file) in
// one mode and gives the JSON line to print.
#include <chrono>
#include <optional>
#include <string>

namespace kv3::screen_reader {

struct RunOptions {
  std::string mode;
  // Mode `image`: the file named by ULMIX_SCREEN_IMAGE.
  std::optional<std::string> image_path;
  // `review` and `stats` wait this long first, so that the user can bring the
  // game to the front after confirming.
  std::chrono::milliseconds settle = std::chrono::seconds(5);
};

// Never fails: a failure is the failure output.
std::string run(const RunOptions& options);

}  // namespace kv3::screen_reader
