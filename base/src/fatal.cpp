#include "kv3/base/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kv3 {
namespace {

// One write, unbuffered: nothing else may run before the end.
void write_line_to_stderr(std::string_view message) {
  std::string line(message);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void fatal(std::string_view message) {
  write_line_to_stderr(message);
  ::_exit(kStartFailureStatus);
}

void program_fault(std::string_view message) {
  write_line_to_stderr(message);
  std::abort();
}

}  // namespace kv3
