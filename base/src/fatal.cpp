#include "kv3/base/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kv3 {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, unbuffered: nothing else may run before the abort.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace kv3
