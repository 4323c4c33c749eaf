// Single instance and deep links. The first start listens on a per-user Unix
// socket; a second start sends its arguments and working folder and exits 0
// once the running instance has taken them. An instance that is ending tells
// it so (or goes away unanswering), and the second start tries again until it
// becomes the running instance itself. One that cannot say yet tells it to
// wait, each time giving it its whole limit again, or to come back later
// when it holds as many as it keeps. Both ends check that the peer runs as
// the same user.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "gtk_host.hpp"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxMessage = 1 << 20;
// Hand-overs served at once; more wait in the listen queue.
constexpr size_t kMaxClients = 32;

const char* const kNoAnswer = "single instance: the program is already running but does not answer; close it and start again";
const char* const kStillEnding = "single instance: the running program is ending but does not let go of its name; start again";
const char* const kWaitedTooLong =
    "single instance: the running program kept this start waiting for its pages' answer too long; start again";

// The running instance's answers to a hand-over.
constexpr std::string_view kTaken = "ok\n";
constexpr std::string_view kEnding = "ending\n";
constexpr std::string_view kWait = "wait\n";  // not yet: it asks its pages whether it may end
constexpr std::string_view kLater = "later\n";  // not held: come back in a while

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool fits_socket_path(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

sockaddr_un address_of(const std::string& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// A real folder (not a link) of this user that no one else may enter.
bool is_private_folder(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// Milliseconds left until `deadline` (0 once it has passed), for poll().
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

enum class Connected { Yes, NobodyListens };
enum class Handed { Taken, NobodyListens, Ending, Later };

// Connects to the running instance's socket. A full listen queue is waited
// out until the deadline: a blocking connect() would wait without end.
Result<Connected> connect_by(int fd, const std::string& path, Clock::time_point deadline) {
  socklen_t len = 0;
  const sockaddr_un addr = address_of(path, len);
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return Connected::Yes;
    const int err = errno;
    if (err == ECONNREFUSED || err == ENOENT) return Connected::NobodyListens;
    if (err != EAGAIN && err != EINTR) return kv3::fail(std::string("single instance: ") + std::strerror(err));
    if (Clock::now() >= deadline) return kv3::fail(kNoAnswer);
    std::this_thread::sleep_for(20ms);
  }
}

// Sends the hand-over and waits for the running instance's answer. An
// instance that is ending says so, or goes away before it answers (the
// connection reset or closed with nothing said): either way it will not act
// on the hand-over, and the name is free again soon. Told to wait, it runs
// `told_to_wait`, which may move `deadline` on; sent away to come back later,
// it says so (the caller runs `told_to_wait` as well).
Result<Handed> hand_over(const std::string& path, const std::string& message, const Clock::time_point& deadline,
                           const std::function<void()>& told_to_wait) {
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return kv3::fail(std::string("single instance: ") + std::strerror(errno));
  auto connected = connect_by(sock.fd, path, deadline);
  if (!connected) return connected.failure();
  if (*connected == Connected::NobodyListens) return Handed::NobodyListens;
  if (!peer_is_us(sock.fd)) return kv3::fail("single instance: the instance socket belongs to another user");
  for (size_t done = 0; done < message.size();) {
    ssize_t n = send(sock.fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(sock.fd, POLLOUT, deadline)) return kv3::fail(kNoAnswer);
    } else {
      return Handed::Ending;
    }
  }
  std::string got;
  char buf[16];
  for (;;) {
    if (const auto end = got.find('\n'); end != std::string::npos) {
      const std::string answer = got.substr(0, end + 1);
      got.erase(0, end + 1);
      if (answer == kWait) {
        told_to_wait();
        continue;
      }
      if (answer == kTaken) return Handed::Taken;
      if (answer == kEnding) return Handed::Ending;
      if (answer == kLater) return Handed::Later;
      break;
    }
    if (got.size() > 64) break;
    ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(sock.fd, POLLIN, deadline)) return kv3::fail(kNoAnswer);
    } else if (got.empty()) {
      return Handed::Ending;  // closed with nothing (more) said
    } else {
      break;
    }
  }
  return kv3::fail("single instance: the running program refused the hand-over");
}

// Takes the lock file, waiting for another start's hand-over until the deadline.
Status lock_until(int fd, Clock::time_point deadline) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return kv3::fail(std::string("single instance: ") + std::strerror(errno));
    if (Clock::now() >= deadline) return kv3::fail("single instance: another start of the program is stuck; start again later");
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// When a start began, as its hand-over says it: nanoseconds of the steady
// clock (CLOCK_MONOTONIC, one for every process of the machine).
int64_t began_field(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count();
}

struct ReadHandOver {
  std::vector<std::string> args;
  std::string cwd;
  Clock::time_point came;
};

// The hand-over of `line`, which came `now`, or nothing when it is not one.
// A start that says it began after `now` counts as coming `now`, as one that
// does not say (a start of an older version).
std::optional<ReadHandOver> read_hand_over(const std::string& line, Clock::time_point now) {
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array() || !message.contains("cwd") ||
      !message["cwd"].is_string())
    return std::nullopt;
  ReadHandOver hand{{}, message["cwd"].get<std::string>(), now};
  for (auto& a : message["args"]) {
    if (!a.is_string()) return std::nullopt;
    hand.args.push_back(a.get<std::string>());
  }
  if (message.contains("began")) {
    const Json& began = message["began"];
    if (!began.is_number_integer()) return std::nullopt;
    // A time after `now` (one past the signed range too) counts as `now`.
    if (!began.is_number_unsigned() || began.get<uint64_t>() <= static_cast<uint64_t>(began_field(now)))
      hand.came = Clock::time_point(std::chrono::nanoseconds(began.get<int64_t>()));
  }
  return hand;
}

}  // namespace

struct HandOver::Line {
  int fd;
  explicit Line(int connection) : fd(connection) {}
  ~Line() {
    if (fd >= 0) close(fd);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
};

HandOver::HandOver(std::vector<std::string> a, std::string c, Clock::time_point began, int connection)
    : args(std::move(a)), cwd(std::move(c)), came(began), line_(std::make_shared<Line>(connection)) {}

// Never blocks: the later start reads every answer, and one that does not
// loses those its socket has no room for.
void HandOver::answer(std::string_view text, bool last) const {
  if (!line_ || line_->fd < 0) return;
  (void)!send(line_->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (last) close(std::exchange(line_->fd, -1));
}

void HandOver::take() const { answer(kTaken, true); }
void HandOver::turn_away() const { answer(kEnding, true); }
void HandOver::ask_to_wait() const { answer(kWait, false); }
void HandOver::ask_to_come_back() const { answer(kLater, true); }

SingleInstance::SingleInstance(const std::string& identifier, InstanceLimits limits)
    : identifier_(identifier), limits_(limits) {}

SingleInstance::~SingleInstance() { release(); }

// $XDG_RUNTIME_DIR when it is private, else <temporary folder>/<identifier>-<uid>,
// made 0700 and checked at every start (never a name others could take first).
Status SingleInstance::locate() {
  const std::string name = "/" + identifier_ + ".instance";
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && is_private_folder(runtime) && fits_socket_path(runtime + name)) {
    folder = runtime;
  } else {
    const std::string own = "/" + identifier_ + "-" + std::to_string(getuid());
    const char* tmp = std::getenv("TMPDIR");
    folder = (tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + own;
    if (!fits_socket_path(folder + name)) folder = "/tmp" + own;
    if (!fits_socket_path(folder + name))
      return kv3::fail("single instance: the socket path is too long: " + folder + name);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return kv3::fail("single instance: the folder " + folder + " could not be made: " + std::strerror(errno));
    if (!is_private_folder(folder))
      return kv3::fail("single instance: the folder " + folder +
                       " is not private to this user (a link, another owner or open to others); remove it and start "
                       "again");
  }
  socket_path_ = folder + name;
  lock_path_ = folder + "/" + identifier_ + ".lock";
  return {};
}

Result<bool> SingleInstance::acquire(const std::vector<std::string>& args, const std::string& cwd,
                                     const std::function<void()>& told_to_wait) {
  const auto began = Clock::now();
  auto deadline = began + limits_.hand_over;
  const auto longest = deadline + limits_.told_to_wait;
  if (auto located = locate(); !located) return located.failure();
  Fd lock(open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return kv3::fail("single instance: the lock " + lock_path_ + " cannot be opened: " + std::strerror(errno));
  if (auto locked = lock_until(lock.fd, deadline); !locked) return locked.failure();

  // Told to wait, this start lets go of the lock, so that other starts hand
  // over meanwhile (they wait as well) rather than wait on it; it takes the
  // lock again before it could become the instance.
  bool locked = true, told = false;
  auto wait = [&] {
    deadline = std::min(Clock::now() + limits_.hand_over, longest);
    if (locked) flock(lock.fd, LOCK_UN);
    locked = false;
    if (!std::exchange(told, true) && told_to_wait) told_to_wait();
  };
  const std::string message = Json{{"args", args}, {"cwd", cwd}, {"began", began_field(began)}}.dump(
                                  -1, ' ', false, Json::error_handler_t::replace) +
                              "\n";
  for (;;) {
    if (!locked) {
      if (auto relocked = lock_until(lock.fd, deadline); !relocked) return relocked.failure();
      locked = true;
    }
    auto handed = hand_over(socket_path_, message, deadline, wait);
    if (!handed) return told && Clock::now() >= longest ? kv3::fail(kWaitedTooLong) : handed.failure();
    if (*handed == Handed::Taken) return false;
    if (*handed == Handed::Later) {
      // Told to wait, but off the line: it comes back at the running
      // instance's own pace rather than at once, its limit started anew then.
      wait();
      std::this_thread::sleep_for(std::min<Clock::duration>(limits_.come_back, longest - Clock::now()));
      wait();
      continue;
    }
    if (*handed == Handed::Ending) {
      // It lets go of the socket as it ends; then this start is the instance.
      if (Clock::now() >= deadline) return kv3::fail(kStillEnding);
      std::this_thread::sleep_for(20ms);
      continue;
    }

    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(socket_path_.c_str());  // left by an instance that died
    socklen_t len = 0;
    const sockaddr_un addr = address_of(socket_path_, len);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && listen(listen_fd_, 16) == 0) {
      chmod(socket_path_.c_str(), 0600);
      return true;
    }
    const int err = errno;
    close(std::exchange(listen_fd_, -1));
    if (err != EADDRINUSE) return kv3::fail(std::string("single instance: ") + std::strerror(err));
    if (Clock::now() >= deadline) return kv3::fail("single instance: another start holds the instance socket");
  }
}

void SingleInstance::serve(Deliver deliver, std::function<void(std::function<void()>)> post) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  const int listen_fd = listen_fd_, wake_fd = wake_[0];
  thread_ = std::thread([listen_fd, wake_fd, limit = limits_.message, pause = limits_.listen_again,
                         failed_accepts = &failed_accepts_, deliver = std::move(deliver),
                         post = std::move(post)] {
    pthread_setname_np(pthread_self(), "kv3-instance");
    // Every client at once, each with one deadline for its whole message: a
    // slow or silent one holds nobody else.
    struct Client {
      int fd;
      Clock::time_point deadline;
      std::string got;
    };
    std::vector<Client> clients;
    // Reads what `c` has sent; true when it is done with (answered, closed or refused).
    auto serve_client = [&](Client& c) {
      char buf[4096];
      for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        if (n <= 0) return true;
        c.got.append(buf, static_cast<size_t>(n));
        if (auto nl = c.got.find('\n'); nl != std::string::npos) {
          if (auto hand = read_hand_over(c.got.substr(0, nl), Clock::now())) {
            // Answered where it is delivered: "ok" only once it is taken. A
            // delivery that never runs (the loop ended first) closes the
            // connection unanswered, and the later start tries again.
            HandOver given(std::move(hand->args), std::move(hand->cwd), hand->came, std::exchange(c.fd, -1));
            post([deliver, given = std::move(given)] { deliver(given); });
          }
          return true;
        }
        if (c.got.size() > kMaxMessage) return true;
      }
    };
    // Set while the listener waits out a failed accept: a start it could not
    // take in stays queued and would wake every poll at once.
    auto listen_again = Clock::time_point::min();
    for (;;) {
      const bool paused = Clock::now() < listen_again;
      const bool listening = clients.size() < kMaxClients && !paused;
      std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, static_cast<short>(listening ? POLLIN : 0), 0}};
      auto first_deadline = paused ? listen_again : Clock::time_point::max();
      for (auto& c : clients) {
        fds.push_back({c.fd, POLLIN, 0});
        first_deadline = std::min(first_deadline, c.deadline);
      }
      const int timeout = first_deadline == Clock::time_point::max() ? -1 : ms_until(first_deadline);
      if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      const auto now = Clock::now();
      for (size_t i = clients.size(); i-- > 0;) {
        const bool done = (fds[2 + i].revents && serve_client(clients[i])) || now >= clients[i].deadline;
        if (!done) continue;
        if (clients[i].fd >= 0) close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      while (fds[1].revents && clients.size() < kMaxClients) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ++*failed_accepts;
            listen_again = Clock::now() + pause;
          }
          break;
        }
        if (!peer_is_us(fd)) {
          close(fd);
          continue;
        }
        clients.push_back({fd, Clock::now() + limit, {}});
      }
    }
    for (auto& c : clients) close(c.fd);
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
    unlink(socket_path_.c_str());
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
