// Child processes: pipes, inherited descriptors, signals, liveness and the kill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_processes.hpp"
#include "platform/child_process.hpp"

namespace kv3::platform {
namespace {

std::shared_ptr<ChildProcess> shell(const std::string& script) {
  auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", script}});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? *child : nullptr;
}

std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ChildProcess, PipesAndExit) {
  auto child = shell("read line; echo \"got $line\"; exit 7");
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  ASSERT_TRUE(child->write_stdin("hello\n"));
  EXPECT_EQ(read_all(std::move(out)), "got hello\n");
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(child->liveness(), ChildProcess::Liveness::Exited);
  EXPECT_FALSE(child->wait());  // reaped once
}

// The child sees only its three standard descriptors, default signal
// dispositions and an empty mask, whatever the program holds.
TEST(ChildProcess, InheritsNoDescriptorAndNoSignalState) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  auto previous = ::signal(SIGINT, SIG_IGN);

  auto child = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGINT, previous);
  ::close(leaked);
  ASSERT_TRUE(child);
  auto text = read_all(child->take_stdout());
  // 0, 1, 2 and the descriptor `ls` opens for the listing itself.
  EXPECT_EQ(text.substr(0, text.find("Sig")), "0 1 2 3 ") << text;
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // The program ignores SIGPIPE (and here SIGINT); the child ignores none of
  // the standard signals. (The C library keeps its two internal real-time
  // signals to itself.)
  auto ignored = std::stoull(text.substr(text.find("SigIgn:\t") + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << text;
  child->wait();
}

TEST(ChildProcess, KillEndsARunningChildAndWritesFailAfterwards) {
  auto child = shell("exec sleep 1000");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->liveness(), ChildProcess::Liveness::Running);
  child->kill();
  EXPECT_TRUE(child->wait().has_value());
  EXPECT_EQ(child->liveness(), ChildProcess::Liveness::Exited);
  // The read end is gone: EPIPE, not SIGPIPE.
  EXPECT_FALSE(child->write_stdin("x\n"));
  child->kill();  // harmless once reaped
  child->close_stdin();
  EXPECT_FALSE(child->write_stdin("x\n"));
}

// A signal reaches a child only while it runs: none once it has ended, be it
// still unreaped or reaped, when its id may name another process. Through a
// handle the caller holds, and by the child's id as the tests signal theirs.
TEST(ProcessHandle, SignalsAChildOnlyWhileItRuns) {
  enum class Stage { Running, EndedUnreaped, Reaped };
  const std::pair<const char*, bool (*)(pid_t, const ProcessHandle&)> senders[] = {
      {"through the handle", [](pid_t, const ProcessHandle& h) { return h.signal(SIGTERM); }},
      {"by the child's id", [](pid_t pid, const ProcessHandle&) { return test::signal_child(pid, SIGTERM); }},
  };
  for (const auto& [how, send] : senders) {
    for (Stage stage : {Stage::Running, Stage::EndedUnreaped, Stage::Reaped}) {
      SCOPED_TRACE(std::string(how) + ", stage " + std::to_string(static_cast<int>(stage)));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (stage == Stage::Running) ::pause();
        ::_exit(3);
      }
      auto handle = ProcessHandle::open(pid);
      ASSERT_TRUE(handle) << handle.error();
      if (stage != Stage::Running) {
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        EXPECT_TRUE(handle->ended());
      } else {
        EXPECT_FALSE(handle->ended());
      }
      int status = 0;
      if (stage == Stage::Reaped) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      EXPECT_EQ(send(pid, *handle), stage == Stage::Running);
      if (stage != Stage::Reaped) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      if (stage == Stage::Running) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      }
    }
  }
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  EXPECT_FALSE(ChildProcess::spawn({.program = "/nonexistent/engine"}).ok());
}

}  // namespace
}  // namespace kv3::platform
