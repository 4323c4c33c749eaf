// A process of the same user that floods a local socket with connections
// that never say anything.
//   gate_flooder NAME COUNT [again]
//                             connects COUNT times to the abstract socket NAME
//                             (without its leading "@"), sending nothing, and
//                             holds every connection; prints "held COUNT" once
//                             all are connected and "closed COUNT" once the
//                             other end has closed every one. With "again",
//                             connects anew each time one is closed instead.
//                             Ends when its standard input closes, or is killed.
// Its own file limit is raised to hold them, whatever it inherited.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connect_to(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Blocks while the listener's queue is full.
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
  return fd;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool again = argc == 4 && std::strcmp(argv[3], "again") == 0;
  if (argc != 3 + again || std::strlen(argv[1]) + 1 >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: gate_flooder NAME COUNT [again]\n");
    return 2;
  }
  const std::string name = argv[1];
  const auto count = static_cast<size_t>(std::strtoul(argv[2], nullptr, 10));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = count + 64;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    files.rlim_max = std::max(files.rlim_max, wanted);  // a user other than root may only go up to its hard limit
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
      std::perror("gate_flooder: file limit");
      return 1;
    }
  }

  std::vector<pollfd> watched{{0, POLLIN, 0}};
  for (size_t i = 0; i < count; ++i) {
    const int fd = connect_to(name);
    if (fd < 0) {
      std::perror("gate_flooder: connect");
      return 1;
    }
    watched.push_back({fd, POLLIN, 0});
  }
  say("held " + std::to_string(count));

  size_t closed = 0;
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    char buffer[256];
    if (watched[0].revents && read(0, buffer, sizeof buffer) <= 0) return 0;
    for (size_t i = 1; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      const ssize_t n = recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      if (again) {
        close(watched[i].fd);
        watched[i].fd = connect_to(name);
        if (watched[i].fd < 0) return 1;
        continue;
      }
      watched[i].fd = ~watched[i].fd;  // kept open, no longer watched
      if (++closed == count) say("closed " + std::to_string(count));
    }
  }
}
