/*
 * Gives tests files under fault: scratch folders, files locked through the inode's immutable flag,
 * and forked children that save and are killed midway or start in a later second. The two scoped
 * types undo their work in their destructors, ignoring errors there. The forking functions share
 * only the file system and a pipe or exit status with the child, so what a child changes in memory
 * never reaches the parent.
 */
#include "file_faults.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_processes.hpp"

namespace kv3::test {
namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The ioctl replaces the whole flag set, so the flags read above are kept and only this bit
    // changes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv3-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::entries(const std::filesystem::path& sub) const {
  return folder_entries(path_ / sub);
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ImmutableFile::ImmutableFile(std::filesystem::path path) : path_(std::move(path)) {
  active_ = set_immutable(path_, true);
}

ImmutableFile::~ImmutableFile() {
  if (active_) set_immutable(path_, false);
}

void kill_saving_processes(int runs, const std::function<void(int n)>& save, const std::function<void(int run)>& check) {
  // The fixed seed gives the same sequence of delays every time.
  std::mt19937 rng(20240521);
  std::uniform_int_distribution<int> delay_us(0, 2000);
  for (int run = 0; run < runs; ++run) {
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(saved[0]);
      // Numbering starts at the run's own number: run 3 begins with save(3), then save(4).
      for (int n = run;; ++n) {
        save(n);
        (void)!::write(saved[1], "s", 1);  // one byte per finished save
      }
    }
    ::close(saved[1]);
    // Cut the child off at a random moment once it saves in its loop (this
    // waits for no timeout).
    char byte = 0;
    // The parent has closed its write end, so a child that dies before its first save yields 0
    // here instead of blocking.
    ASSERT_EQ(::read(saved[0], &byte, 1), 1) << "run " << run;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    signal_child(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(saved[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run;
    check(run);
    // A failed ASSERT inside check only leaves check, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

bool run_in_later_process(const std::filesystem::path& folder, const std::function<void()>& work) {
  // Linux stamps files from this coarse clock, which can lag the precise one by a tick; the
  // precise clock could end the wait below too early. With a newest stamp of 100, the wait ends at
  // 101.
  auto file_clock_seconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
  };
  time_t newest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0) newest = std::max(newest, st.st_mtim.tv_sec);
  }
  while (file_clock_seconds() <= newest) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // _exit skips the parent's exit handlers and static destructors, which the fork copied.
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace kv3::test
