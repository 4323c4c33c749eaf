#pragma once
// A helper program a test starts under an argv[0] of its choosing, with its
// standard input and output piped: the test reads its lines and ends it by
// closing its input, or through a pidfd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kv3::test {

class HelperProcess {
 public:
  // `extra_env` entries ("NAME=value") replace inherited ones of the same
  // name; `drop_env` names inherited entries left out.
  HelperProcess(const std::string& program, std::string argv0, std::vector<std::string> args,
                std::vector<std::string> extra_env = {}, std::vector<std::string> drop_env = {}) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text{std::move(argv0)};
    for (auto& a : args) argv_text.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& e : extra_env) drop_env.push_back(e.substr(0, e.find('=')));
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool dropped = false;
      for (const auto& name : drop_env) dropped = dropped || entry.substr(0, name.size() + 1) == name + "=";
      if (!dropped) env_text.emplace_back(entry);
    }
    for (auto& e : extra_env) env_text.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    // By system call: glibc's declarations of the pidfd calls lack C linkage.
    process_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HelperProcess() {
    ::close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    ::close(out_);
    if (process_ >= 0) ::close(process_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  void send(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
  // The next line it prints (waiting up to two minutes, the GUI tests' limit:
  // the X server and the helper's start may be slow under load), or what came
  // with a marker.
  std::string line() {
    std::string got;
    char c;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0) return got + "<no answer>";
      if (::read(out_, &c, 1) != 1) return got + "<closed>";
      if (c == '\n') return got;
      got += c;
    }
  }
  // Whether a line, or the end of its output, is there to read without waiting.
  bool has_output() const {
    pollfd p{out_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // Sends `signal` through its pidfd, so that no later process given the
  // same number is hit; false once it has ended.
  bool signal(int signal) const {
    return process_ >= 0 && syscall(SYS_pidfd_send_signal, process_, signal, nullptr, 0) == 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int process_ = -1;  // its pidfd
};

}  // namespace kv3::test
