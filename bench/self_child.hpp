#pragma once
// Benchmarks that compare the program with a bare program run each side as a
// fresh process of the benchmark itself (`<self> --child-<kind>`), whose
// standard output comes back through a pipe.
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

extern char** environ;

namespace kv3::bench {

struct SelfChild {
  pid_t pid = 0;
  int out = -1;  // the child's standard output; the caller closes it
};

inline std::optional<SelfChild> spawn_self(const std::string& kind) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string arg = "--child-" + kind;
  char* argv[] = {const_cast<char*>(self.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (!spawned) {
    close(out[0]);
    return std::nullopt;
  }
  return SelfChild{pid, out[0]};
}

}  // namespace kv3::bench
