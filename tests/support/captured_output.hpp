#pragma once
// Sends the process's standard output and error (and those of every child it
// starts meanwhile, such as web processes) to a file until `release`, so a
// test can read what the program wrote. The destructor restores both.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kv3::test {

class CapturedOutput {
 public:
  CapturedOutput() {
    char pattern[] = "/tmp/kv3-output-XXXXXX";
    fd_ = mkstemp(pattern);
    path_ = pattern;
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(fd_, STDOUT_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~CapturedOutput() {
    std::string left = release();
    if (!left.empty()) fprintf(stdout, "%s", left.c_str());  // what a failed assertion wrote meanwhile
    unlink(path_.c_str());
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Restores the streams and returns everything written to them meanwhile.
  std::string release() {
    if (saved_out_ < 0) return "";
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    close(fd_);
    saved_out_ = saved_err_ = -1;
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int fd_ = -1, saved_out_ = -1, saved_err_ = -1;
};

}  // namespace kv3::test
