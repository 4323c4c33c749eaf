/*
 * Starts child processes with posix_spawn and follows each through a pidfd, which keeps naming
 * that one process even after its number is used again. spawn() sets up pipes, signals,
 * environment and process group, then hands the parent's pipe ends and the pidfd to a
 * ChildProcess. Its owner polls with liveness() or blocks in wait(). These two share the reaped
 * flag and the status under one lock, because a child can be reaped only once, and kill() reads
 * the same flag before it signals a group by number.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kv3/base/text.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace kv3::platform {
namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Pipe ends above the standard descriptors, close-on-exec.
kv3::Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  // spawn() duplicates these ends onto 0 and 1 in the child, one after the other. If this program
  // runs with its standard descriptors closed, pipe2 may hand out 0 or 1, and an output end
  // sitting on 0 would be overwritten by the first dup2 before the second could copy it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return kv3::fail(errno_text("pipe", errno));
  UniqueFd ends[2]{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() < 3) {
      int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return kv3::fail(errno_text("fcntl", errno));
      end.reset(moved);
    }
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

// A write to a pipe whose reader is gone must fail with EPIPE, not end the
// program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Whether an environment entry NAME=value has this name. The size test comes first to keep the
// index inside the entry. For "PATH", "Path=/bin" matches and "PATHEXT=x" does not, as an E stands
// where the equals sign should be.
bool same_name_any_case(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         equals_ascii_nocase(entry.substr(0, name.size()), name);
}

}  // namespace

// Leaves out each inherited entry whose name is in `added`, then appends the added ones: adding
// "http_proxy" also drops an inherited "HTTP_PROXY". A name given twice in `added` appears twice.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (const auto& entry : inherited) {
    bool replaced = false;
    for (const auto& [name, value] : added) replaced = replaced || same_name_any_case(entry, name);
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : added) out.push_back(name + "=" + value);
  return out;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

kv3::Status write_all(int fd, std::string_view bytes) {
  // A pipe may take only part of the bytes at once, hence the loop. After a failure some of them
  // may already have gone out.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kv3::fail(errno_text("write", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

kv3::Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
  // By system call: glibc's declarations of the pidfd calls lack C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return kv3::fail(errno_text("pidfd_open", errno));
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ProcessHandle(UniqueFd(pidfd));
}

bool ProcessHandle::ended() const {
  // A pidfd becomes readable when its process ends, reaped or not. The zero timeout makes this a
  // question, not a wait.
  pollfd p{pidfd_.get(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

bool ProcessHandle::signal(int signal) const {
  // An ended process that waits to be reaped would take the signal and drop it.
  if (!pidfd_.valid() || ended()) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
}

ChildProcess::ChildProcess(pid_t pid, bool group_leader, ProcessHandle process, UniqueFd in, UniqueFd out)
    : pid_(pid),
      group_leader_(group_leader),
      process_(std::move(process)),
      stdin_(std::move(in)),
      stdout_(std::move(out)) {}

ChildProcess::~ChildProcess() = default;

kv3::Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  UniqueFd in_read, in_write, out_read, out_write;
  if (options.pipe_stdin)
    if (auto s = make_pipe(in_read, in_write); !s) return s.failure();
  if (options.pipe_stdout)
    if (auto s = make_pipe(out_read, out_write); !s) return s.failure();

  SpawnActions sp;
  // The copies dup2 makes on 0 and 1 survive exec, while the pipe descriptors themselves do not. A
  // child that kept the write end of its own standard input would never see end of file there.
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&sp.actions, in_read.get(), 0);
  else posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&sp.actions, out_write.get(), 1);
  else posix_spawn_file_actions_addopen(&sp.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&sp.actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever the program holds open without close-on-exec stays with it.
  posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored and blocked signals stay so across exec. Without the defaults and the empty mask the
  // child would start with SIGPIPE ignored, as ignore_sigpipe() set it here.
  posix_spawnattr_setsigdefault(&sp.attr, &all);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&sp.attr, 0);  // a new group whose id is the child's
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sp.attr, flags);

  std::string program = options.program.string();
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  // These pointers lead into the strings of `args`, which must not change until posix_spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    std::vector<std::string> inherited;
    for (char** e = environ; *e; ++e) inherited.emplace_back(*e);
    env_text = child_environment(inherited, options.environment);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &sp.actions, &sp.attr, argv.data(),
                        envp.empty() ? environ : envp.data());
  // posix_spawn returns its error number, so errno is not consulted.
  if (err != 0) return kv3::fail(errno_text("posix_spawn", err));

  auto process = ProcessHandle::open(pid);
  if (!process) {
    // Not reaped yet, so the id still names the child.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return process.failure();
  }
  // The child's ends, in_read and out_write, close as this function returns. If the parent kept
  // out_write, a reader of the child's output would never reach end of file.
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, options.own_process_group, std::move(*process),
                                                        std::move(in_write), std::move(out_read)));
}

UniqueFd ChildProcess::take_stdout() {
  std::lock_guard lock(stdout_mutex_);
  return std::move(stdout_);
}

kv3::Status ChildProcess::write_stdin(std::string_view bytes) {
  // The lock is held for the whole write, so close_stdin() waits for it and cannot close the
  // descriptor in the middle.
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_.valid()) return kv3::fail("standard input closed");
  return write_all(stdin_.get(), bytes);
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
}

ChildProcess::Liveness ChildProcess::liveness() {
  std::lock_guard lock(reap_mutex_);
  if (reaped_) return Liveness::Exited;
  if (!process_.ended()) return Liveness::Running;
  siginfo_t info{};
  // A group leader is left a zombie: its id keeps naming its group.
  const int keep = group_leader_ ? WNOWAIT : 0;
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.fd()), &info, WEXITED | WNOHANG | keep) != 0)
    return Liveness::Unknown;
  // With WNOHANG and nothing to collect, waitid succeeds and si_pid keeps the zero it was given
  // above.
  if (info.si_pid == 0) return Liveness::Running;
  if (group_leader_) return Liveness::Exited;
  // Reaping here uses up the status: a later wait() returns nothing.
  reaped_ = true;
  status_ = info.si_status;
  return Liveness::Exited;
}

void ChildProcess::kill() {
  if (group_leader_) {
    // Until the leader is reaped its id is the group's and no other's.
    std::lock_guard lock(reap_mutex_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
    return;
  }
  // A pidfd names this process only, so no lock is needed: once the child is
  // reaped the signal fails with ESRCH and reaches nobody else.
  (void)process_.signal(SIGKILL);
}

std::optional<int> ChildProcess::wait() {
  // The end is awaited without the lock, so kill() from another thread is never held up.
  pollfd p{process_.fd(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, -1);
  while (n < 0 && errno == EINTR);
  std::lock_guard lock(reap_mutex_);
  // liveness() may have reaped the child while this thread waited without the lock.
  if (reaped_) return std::nullopt;
  siginfo_t info{};
  int r;
  do r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.fd()), &info, WEXITED);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::nullopt;
  reaped_ = true;
  // si_status is the exit code after a normal exit but the signal number after a fatal signal, so
  // 9 stands for exit(9) as well as SIGKILL.
  status_ = info.si_status;
  return status_;
}

bool ChildProcess::reaped() {
  std::lock_guard lock(reap_mutex_);
  return reaped_;
}

}  // namespace kv3::platform
