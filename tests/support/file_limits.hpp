#pragma once
// What a test does to this process's open files: its limit lowered as on a
// desktop, or every file it may still open taken, so that the program meets
// running out of files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kv3::testing {

// This process's soft limit of open files lowered to a desktop session's
// usual 1,024 while it lives.
class DesktopFileLimit {
 public:
  DesktopFileLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(1024, saved_.rlim_cur);
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DesktopFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DesktopFileLimit(const DesktopFileLimit&) = delete;
  DesktopFileLimit& operator=(const DesktopFileLimit&) = delete;
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// Every file this process may still open, taken while it lives (and, by
// take_the_rest(), again each time one came free).
class AllFilesTaken {
 public:
  AllFilesTaken() { take_the_rest(); }
  ~AllFilesTaken() { give_back(); }
  AllFilesTaken(const AllFilesTaken&) = delete;
  AllFilesTaken& operator=(const AllFilesTaken&) = delete;
  bool take_the_rest() {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return errno == EMFILE;
  }
  void give_one_back() {
    if (taken_.empty()) return;
    close(taken_.back());
    taken_.pop_back();
  }
  void give_back() {
    for (int fd : taken_) close(fd);
    taken_.clear();
  }

 private:
  std::vector<int> taken_;
};

}  // namespace kv3::testing
