#pragma once
// The live processes a test process started, read from /proc.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "real_time_wait.hpp"

namespace kv3::test {

// Live children of this process whose command name contains `name` (all of
// them for ""; WebKit's web processes are "WebKitWebProces", cut to 15
// characters); zombies left out.
inline std::vector<pid_t> child_processes(const std::string& name = "") {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.substr(open + 1, close - open - 1).find(name) == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

// The state letter of process `pid` ('R', 'S', 'T' stopped, 'Z' zombie...),
// or none when it is gone.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Whether process `pid` has ended: gone, or a zombie not reaped yet.
inline bool process_ended(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z';
}

// How many threads of this process are named `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name;
  }
  return n;
}

// Sends `signal` to this process's child `pid` through a pidfd while the
// child runs; false, sending nothing, once it has ended. A child reaped
// before is never signalled: its id may name another process by now.
inline bool signal_child(pid_t pid, int signal) {
  siginfo_t info{};
  // Looks without reaping; fails (ECHILD) for a child reaped before. Nothing
  // else reaps the test's children, so the id names this child until the
  // pidfd holds it.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
    return false;
  auto process = platform::ProcessHandle::open(pid);
  return process && process->signal(signal);
}

// The exit code of a child that has ended (128 + signal when killed by one),
// nothing while it runs.
inline std::optional<int> ended_now(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `reached` holds while the child `pid` still runs: false once
// the child has ended (its code goes into `ended`) or `limit` has passed.
inline bool reached_while_running(pid_t pid, std::optional<int>& ended, const std::function<bool()>& reached,
                                  std::chrono::milliseconds limit) {
  return eventually(
             [&] {
               if (!ended) ended = ended_now(pid);
               return ended || reached();
             },
             limit) &&
         !ended;
}

// Waits for a child to end: its exit code (128 + signal when killed by one),
// or nullopt when it has not ended within `limit` (it is killed then).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  std::optional<int> ended;
  if (eventually([&] { return (ended = ended_now(pid)).has_value(); }, limit)) return ended;
  signal_child(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

}  // namespace kv3::test
