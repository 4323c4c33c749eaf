#pragma once
// Child processes with piped standard input and output. The child inherits no
// descriptor of the program but its three standard ones, starts with every
// signal at its default disposition and an empty signal mask, and is watched
// through a pidfd, so a recycled process id can never be signalled or waited
// for by mistake.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv3/base/result.hpp"

namespace kv3::platform {

// An owned file descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A process named by a pidfd: a signal sent through it reaches that process
// only, never a later one that got its id, and only while it runs.
class ProcessHandle {
 public:
  // The process that `pid` names now. For a child the caller has not reaped
  // that is the child itself; any other process may have ended since its id
  // was learnt and the id passed to another. The failure text is technical.
  static kv3::Result<ProcessHandle> open(pid_t pid);
  explicit ProcessHandle(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}

  int fd() const { return pidfd_.get(); }
  // Whether the process has ended (also when it waits to be reaped).
  bool ended() const;
  // Sends `signal` while the process runs; false, sending nothing, once it
  // has ended, or when the send failed.
  bool signal(int signal) const;

 private:
  UniqueFd pidfd_;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program path
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  // Entries added to the program's own environment, each replacing inherited
  // entries of the same name in any letter case. Standard error always goes
  // to the null device; the working folder is the program's.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child leads a process group of its own: kill() then ends the child
  // and whatever it started, and an exited child stays unreaped until wait(),
  // so the group's id cannot pass to another group while it may be signalled.
  bool own_process_group = false;
};

// The environment a child gets: `inherited` ("NAME=value" entries) without
// the names `added` gives (in any letter case), then the added entries.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& added);

class ChildProcess {
 public:
  enum class Liveness { Running, Exited, Unknown };

  // Starts the program. The failure text is technical.
  static kv3::Result<std::shared_ptr<ChildProcess>> spawn(const SpawnOptions& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The read end of the child's standard output, handed out once.
  UniqueFd take_stdout();

  // Writes all bytes to the child's standard input. Fails when the pipe is
  // closed (the child exited) or was closed here.
  kv3::Status write_stdin(std::string_view bytes);
  void close_stdin();

  // Whether the child still runs; an exited child is reaped here (unless it
  // leads its own process group).
  Liveness liveness();
  // Sends SIGKILL, to the child's whole process group when it leads one,
  // unless the child was already reaped. Safe from any thread.
  void kill();
  // Waits for the child to end and reaps it; returns its wait status, or
  // nothing when it was reaped before or the wait failed.
  std::optional<int> wait();
  bool reaped();

 private:
  ChildProcess(pid_t pid, bool group_leader, ProcessHandle process, UniqueFd in, UniqueFd out);

  pid_t pid_;
  bool group_leader_;
  ProcessHandle process_;
  std::mutex stdin_mutex_;
  UniqueFd stdin_;
  std::mutex stdout_mutex_;
  UniqueFd stdout_;
  std::mutex reap_mutex_;
  bool reaped_ = false;
  std::optional<int> status_;
};

// Writes the whole buffer to a descriptor, retrying short writes and EINTR.
kv3::Status write_all(int fd, std::string_view bytes);

}  // namespace kv3::platform
