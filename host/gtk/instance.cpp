// Single instance and deep links. The first start listens on a per-user Unix
// socket; a second start sends its arguments and working folder and exits 0.
// Both ends check that the peer runs as the same user.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "gtk_host.hpp"

namespace host {
namespace {

constexpr size_t kMaxMessage = 1 << 20;

bool fill_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

bool private_runtime_dir(const char* dir) {
  struct stat st{};
  return dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (private_runtime_dir(runtime)) {
    socket_path_ = std::string(runtime) + "/" + identifier + ".instance";
    lock_path_ = std::string(runtime) + "/" + identifier + ".lock";
  } else {
    socket_path_ = "@" + identifier + ".instance." + std::to_string(getuid());
  }
}

SingleInstance::~SingleInstance() { release(); }

Result<bool> SingleInstance::acquire(const std::vector<std::string>& args, const std::string& cwd) {
  int lock_fd = -1;
  if (!lock_path_.empty()) {
    lock_fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
  }
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);
    }
  } unlock{lock_fd};

  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fill_address(socket_path_, addr, len)) return kv3::fail("the single-instance socket path is too long");

  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kv3::fail(std::string("single instance: ") + std::strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (!peer_is_us(fd)) {
        close(fd);
        return kv3::fail("single instance: the instance socket belongs to another user");
      }
      set_timeout(fd, 5);
      Json message{{"args", args}, {"cwd", cwd}};
      write_all(fd, message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
      (void)read_line(fd);  // the running instance's acknowledgement
      close(fd);
      return false;
    }
    close(fd);

    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_path_[0] != '@') unlink(socket_path_.c_str());  // left by an instance that died
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(listen_fd_, 16) == 0) {
      if (socket_path_[0] != '@') chmod(socket_path_.c_str(), 0600);
      return true;
    }
    const int err = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    if (err != EADDRINUSE) return kv3::fail(std::string("single instance: ") + std::strerror(err));
  }
  return kv3::fail("single instance: another start holds the instance socket");
}

void SingleInstance::serve(Deliver deliver, std::function<void(std::function<void()>)> post) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  const int listen_fd = listen_fd_, wake_fd = wake_[0];
  thread_ = std::thread([listen_fd, wake_fd, deliver = std::move(deliver), post = std::move(post)] {
    pthread_setname_np(pthread_self(), "kv3-instance");
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!peer_is_us(fd)) {
        close(fd);
        continue;
      }
      set_timeout(fd, 2);
      auto line = read_line(fd);
      Json message = line ? Json::parse(*line, nullptr, false) : Json();
      std::vector<std::string> args;
      std::string cwd;
      bool ok = message.is_object() && message.contains("args") && message["args"].is_array() &&
                message.contains("cwd") && message["cwd"].is_string();
      if (ok) {
        for (auto& a : message["args"]) {
          if (!a.is_string()) {
            ok = false;
            break;
          }
          args.push_back(a.get<std::string>());
        }
        cwd = message["cwd"].get<std::string>();
      }
      if (ok) {
        write_all(fd, "ok\n");
        post([deliver, args = std::move(args), cwd = std::move(cwd)] { deliver(args, cwd); });
      }
      close(fd);
    }
  });
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int& fd : wake_)
    if (fd >= 0) close(std::exchange(fd, -1));
  if (listen_fd_ >= 0) {
    close(std::exchange(listen_fd_, -1));
    if (socket_path_[0] != '@') unlink(socket_path_.c_str());
  }
}

}  // namespace host

namespace host::gtk {

// ---------------- deep links ----------------

GtkDeepLinks::GtkDeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& args)
    : schemes_(std::move(schemes)) {
  if (auto link = link_of(args)) current_ = {*link};
}

std::optional<std::string> GtkDeepLinks::link_of(const std::vector<std::string>& args) const {
  return deep_link_of_arguments(args, schemes_);
}

Result<std::vector<std::string>> GtkDeepLinks::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

void GtkDeepLinks::on_open_url(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void GtkDeepLinks::handle_second_start(const std::vector<std::string>& args) {
  auto link = link_of(args);
  if (!link) return;
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    current_ = {*link};
    handlers = handlers_;
  }
  for (auto& h : handlers) h({*link});
}

}  // namespace host::gtk
