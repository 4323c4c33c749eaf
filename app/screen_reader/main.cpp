// kv3-screen-reader MODE
// Reads the game window of Star Citizen, or the image file named by
// ULMIX_SCREEN_IMAGE (mode `image`), and prints one line of JSON. Modes:
// watch-mining, watch-cockpit, review, stats, image. Started by kv3 for every
// reading; it lowers its own priority so that it takes nothing from the game.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "reader.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv3-screen-reader MODE\n");
    return 2;
  }
  setpriority(PRIO_PROCESS, 0, 10);
  kv3::screen_reader::RunOptions options;
  options.mode = argv[1];
  if (const char* path = std::getenv("ULMIX_SCREEN_IMAGE")) options.image_path = path;
  const std::string line = kv3::screen_reader::run(options) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
