#pragma once
// A compositing manager on the test's X display (xcompmgr, a child of the
// test process), started and stopped by the test: the overlay needs one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_processes.hpp"

extern char** environ;

namespace kv3::test {

class Compositor {
 public:
  ~Compositor() { stop(); }
  // Starts xcompmgr unless it runs; false when it cannot be started. Its
  // errors go nowhere: it reports each window that went while it painted,
  // thousands of lines that would bury a failing test's own report.
  bool start() {
    if (pid_ > 0) return true;
    std::string program = "xcompmgr";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, program.c_str(), &quiet, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
    return pid_ > 0;
  }
  // Ends the one this helper started; the X server drops its selection with its connection.
  void stop() {
    if (pid_ <= 0) return;
    signal_child(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

}  // namespace kv3::test
