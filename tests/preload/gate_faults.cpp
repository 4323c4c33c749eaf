// A test double of the system for WebKit's web processes: loaded into the
// test program's children through LD_PRELOAD, it wraps connect() to the
// navigation gate's socket (an abstract name starting "kv3-navigation-gate-")
// in web processes only, and makes it stall or fail as the folder named by
// KV3_GATE_FAULTS says at that moment. Every other connect, and every connect
// of any other process, passes untouched.
//
// <folder>/fault, one line, read at each connect to the gate (none: all pass):
//   stall MS N   the first N connects of each web process connect, then take
//                MS milliseconds to return, as a process held off its core
//                between its connect and its first line would
//   refuse N     the first N connects of each web process fail, ECONNREFUSED
//   refuse       every connect fails
// <folder>/done: a line "<pid> stalled|refused|passed" for each connect to
// the gate of a web process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kGatePrefix[] = "kv3-navigation-gate-";

bool is_gate(const sockaddr* address, socklen_t length) {
  const size_t name_at = offsetof(sockaddr_un, sun_path) + 1;  // past the abstract name's NUL
  if (!address || address->sa_family != AF_UNIX || length < name_at + sizeof kGatePrefix - 1) return false;
  const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
  return unix_address->sun_path[0] == '\0' &&
         std::memcmp(unix_address->sun_path + 1, kGatePrefix, sizeof kGatePrefix - 1) == 0;
}

// WebKit's web processes are named "WebKitWebProcess", cut to 15 characters.
bool in_web_process() {
  static const bool web = [] {
    char name[32] = {};
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    return n > 0 && std::strncmp(name, "WebKitWebProces", 15) == 0;
  }();
  return web;
}

// <folder>/<file>, or nothing when KV3_GATE_FAULTS is not set.
bool path_of(const char* file, char (&path)[4096]) {
  const char* folder = std::getenv("KV3_GATE_FAULTS");
  return folder && std::snprintf(path, sizeof path, "%s/%s", folder, file) < static_cast<int>(sizeof path);
}

struct Fault {
  enum Kind { None, Stall, Refuse } kind = None;
  long ms = 0;
  long first = -1;  // the connects it applies to; -1: all
};

Fault read_fault() {
  char path[4096], text[128] = {};
  if (!path_of("fault", path)) return {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return {};
  Fault fault;
  long a = 0, b = 0;
  if (std::sscanf(text, "stall %ld %ld", &a, &b) == 2) fault = {Fault::Stall, a, b};
  else if (std::sscanf(text, "refuse %ld", &a) == 1) fault = {Fault::Refuse, 0, a};
  else if (std::strncmp(text, "refuse", 6) == 0) fault = {Fault::Refuse, 0, -1};
  return fault;
}

void tell_done(const char* what) {
  char path[4096], line[64];
  if (!path_of("done", path)) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const int length = std::snprintf(line, sizeof line, "%d %s\n", static_cast<int>(getpid()), what);
  (void)!write(fd, line, static_cast<size_t>(length));  // one write: lines of processes never mix
  close(fd);
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  if (!is_gate(address, length) || !in_web_process()) return real(fd, address, length);
  static std::atomic<long> made{0};
  const long index = made++;
  const Fault fault = read_fault();
  const bool applies = fault.kind != Fault::None && (fault.first < 0 || index < fault.first);
  if (applies && fault.kind == Fault::Refuse) {
    tell_done("refused");
    errno = ECONNREFUSED;
    return -1;
  }
  const int result = real(fd, address, length);
  const int error = errno;
  if (applies && fault.kind == Fault::Stall) {
    sleep_ms(fault.ms);
    tell_done("stalled");
  } else {
    tell_done("passed");
  }
  errno = error;
  return result;
}
