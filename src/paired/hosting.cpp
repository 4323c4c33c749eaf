// Starting to host and the listener thread.
#include "paired/hosting.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "auth_broker/commands.hpp"
#include "lib/caller.hpp"
#include "paired/address.hpp"
#include "paired/identity.hpp"
#include "paired/state.hpp"
#include "paired/time.hpp"

namespace kv3::paired {

namespace {

// Runs `body` on a detached thread, so nobody can join it; callers track it through
// running_threads. False means that the thread was not created and `body` will not run. `name` is
// kept as a bare pointer and read on the new thread, so it must outlive this call, as a string
// literal does.
bool start_named_thread(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      // Linux keeps at most 15 bytes of a thread name.
      std::string short_name = std::string(name).substr(0, 15);
      // A longer name would be rejected whole, not shortened: "ulmix-paired-conn" has 17 bytes and
      // becomes "ulmix-paired-co".
      pthread_setname_np(pthread_self(), short_name.c_str());
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A listening socket on address:port, or none.
std::optional<Socket> bind_listener(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  // inet_pton takes only a numeric address, so no name lookup happens here.
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return std::nullopt;
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return std::nullopt;
  // Connections closed by an earlier pairing must not hold the port; a live
  // listener on it still refuses the bind.
  int on = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(s.fd(), 16) != 0)
    return std::nullopt;
  return s;
}

// The port a bound socket holds (the one asked for, or the system's choice for 0).
uint16_t bound_port(int fd, uint16_t asked) {
  // The invitation must carry the real port: if 0 was asked for, the socket holds whichever port
  // the system picked.
  sockaddr_in where{};
  socklen_t size = sizeof where;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) return asked;
  return ntohs(where.sin_port);
}

// Lets the listener loop look at its stop conditions between accepts; a blocking accept would hold
// it until the next peer came.
bool make_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A peer of another address family gives an empty string.
std::string peer_ip_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  return text;
}

// Whether the listener of `generation` must stop now.
bool should_stop(State& paired, uint64_t generation, Clock& clock, bool& poisoned) {
  // The checks run from the general to the particular: a replaced pairing, the deadline for
  // hosting as a whole, the invitation's expiry while nobody has paired, and idleness once
  // somebody has. A paired peer is therefore no longer bound by the invitation's expiry, but still
  // by the hosting deadline.
  auto lock = paired.state.lock();
  if (lock.poisoned()) {
    poisoned = true;
    return true;
  }
  auto* hosting = std::get_if<Hosting>(&*lock);
  if (!hosting || paired.generation.load() != generation) return true;
  uint64_t now = unix_seconds(clock);
  if (now >= hosting->hosting_deadline) return true;
  if (!hosting->peer_address) return now >= hosting->sent_invitation.expires;
  if (!clock_after_1970(clock)) return false;
  // Guards the unsigned subtraction when the clock was set back: with now 1000 and last activity
  // 1010, idle is 0 and not a huge number.
  uint64_t idle = now > hosting->last_activity ? now - hosting->last_activity : 0;
  return idle > kIdleLimitSeconds;
}

// Counts a pairing thread for as long as it runs.
struct RunningThread {
  // Only the decrement lives here. The starter increments before it launches the thread, so a
  // thread that is created but not yet running is already counted.
  explicit RunningThread(State& s) : state(s) {}
  ~RunningThread() { state.running_threads.fetch_sub(1); }
  State& state;
};

}  // namespace

// Takes a snapshot of the settings and fills each unset function with its default, so callers can
// call all three without a null check.
HostSettings host_settings(host::App& app) {
  HostSettings s = app.state<State>().settings.snapshot();
  if (!s.address_policy) s.address_policy = lan_address_policy;
  if (!s.membership) s.membership = auth_broker::check_companion_membership;
  if (!s.start_thread) s.start_thread = start_named_thread;
  return s;
}

// Everything that can be refused early (address, membership, port, certificate, invitation) is
// done before the shared state is touched, so those failures leave the current state as it was and
// simply drop the new socket. The state lock is taken only to store the pairing, not during the
// membership check.
Result<nlohmann::json> host_pairing(host::App& app, const host::WindowPtr& window, std::string_view address) {
  auto& paired = app.state<State>();
  HostSettings settings = host_settings(app);
  auto owner = lib::calling_workspace_slug(*window);
  if (!owner) return owner.failure();
  auto bind_address = settings.address_policy(address);
  if (!bind_address) return bind_address.failure();

  auto answer = settings.membership(app, *owner, nlohmann::json{{"action", "host"}});
  if (!answer) return answer.failure();
  auto member = member_identity(*answer);
  if (!member) return member.failure();

  // Bound before the invitation is built, because its address needs the final port.
  auto listener = bind_listener(*bind_address, settings.port);
  if (!listener) return fail(cannot_listen_message(*bind_address, settings.port));
  if (!make_non_blocking(listener->fd())) return fail("Companion listener unavailable");
  const uint16_t port = bound_port(listener->fd(), settings.port);
  auto identity = make_listener_identity(*bind_address);
  if (!identity) return identity.failure();

  auto clock = app.clock();
  Invitation invitation;
  invitation.expires = unix_seconds(*clock) + kInvitationLifetimeSeconds;
  invitation.address = *bind_address + ":" + std::to_string(port);
  invitation.certificate = identity->certificate_text;
  invitation.challenge = new_pairing_token();
  invitation.secret = new_pairing_token();
  invitation.device = device_name();
  auto code = encode_invitation(invitation);
  if (!code) return code.failure();

  uint64_t generation = 0;
  {
    auto lock = paired.state.lock();
    if (lock.poisoned()) return fail("Companion unavailable");
    // Tested under the same lock that stores the new pairing, so two concurrent calls cannot both
    // find it idle.
    if (!std::holds_alternative<Idle>(*lock)) return fail("Disconnect the current companion before starting another.");
    // fetch_add returns the old value: from 4, this pairing becomes generation 5, and threads
    // still holding 4 see that they are outdated.
    generation = paired.generation.fetch_add(1) + 1;
    Hosting h;
    h.host_window = window;
    h.owner_slug = *owner;
    h.profile_id = member->profile_id;
    h.rsi_handle = member->handle;
    h.host_device = device_name();
    h.sent_invitation = invitation;
    // A token separate from the invitation's secret; undo_pairing replaces it when a pairing
    // confirmation could not be delivered.
    h.session_secret = new_pairing_token();
    h.verified_at = clock->now() - std::chrono::seconds(60);
    h.hosting_deadline = unix_seconds(*clock) + kHostingPeriodSeconds;
    *lock = std::move(h);
  }

  paired.running_threads.fetch_add(1);
  // std::function needs a copyable callable, so the socket is shared with the lambda and moved out
  // once the thread runs. `app` is captured by reference and must outlive the thread.
  auto socket = std::make_shared<Socket>(std::move(*listener));
  bool started = settings.start_thread(kListenerThreadName, [&app, generation, socket, server = identity->server] {
    RunningThread running(app.state<State>());
    run_pairing_listener(app, generation, std::move(*socket), server);
  });
  if (!started) {
    // The thread never ran, so no RunningThread will take this count back.
    paired.running_threads.fetch_sub(1);
    // The pairing just stored, whoever the service named as the tenant.
    end_hosting_if_current(paired, generation);
    return fail("Companion listener could not start.");
  }
  return nlohmann::json{{"expires", invitation.expires}, {"invitation", *code}};
}

Result<lib::Reply> companion_host_body(host::App& app, const lib::Call& call) {
  auto window = lib::calling_window(app, call);
  if (!window) return window.failure();
  auto answer = host_pairing(app, *window, lib::arg_text(call, "address"));
  if (!answer) return answer.failure();
  return lib::Reply(*answer);
}

void run_pairing_listener(host::App& app, uint64_t generation, Socket listener, SslCtxPtr server) {
  auto& paired = app.state<State>();
  auto clock = app.clock();
  HostSettings settings = host_settings(app);
  // Shared, because connection threads can outlive this listener and still count themselves down.
  auto active = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    if (paired.generation.load() != generation) return;
    bool poisoned = false;
    if (should_stop(paired, generation, *clock, poisoned)) {
      // With a poisoned lock the listener just leaves, without trying to change the state.
      if (!poisoned) end_hosting_if_current(paired, generation);
      return;
    }
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    Socket accepted(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    // Taken before the thread starts, so a slow start counts against the peer's first deadline.
    const auto accepted_at = std::chrono::steady_clock::now();
    if (accepted.fd() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // This pause is also the longest an idle listener takes to notice that its pairing has
        // ended, about a quarter of a second.
        clock->sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      return;
    }
    // This thread alone raises the count and the others only lower it, so the limit cannot be
    // overshot between this test and the increment.
    if (active->load() >= kMostConnections) continue;  // closed before any TLS byte
    // The accepted socket inherits no O_NONBLOCK on Linux; reads and writes block up to their time-outs.
    active->fetch_add(1);
    paired.running_threads.fetch_add(1);
    auto connection = std::make_shared<PairedConnection>(
        PairedConnection{&app, generation, peer_ip_text(peer), std::move(accepted), accepted_at, server, active});
    bool started = settings.start_thread("ulmix-paired-conn", [connection, &paired] {
      RunningThread running(paired);
      serve_paired_connection(std::move(*connection));
    });
    if (!started) {
      // serve_paired_connection would have lowered `active` and RunningThread the other count; as
      // neither ran, both are undone here.
      active->fetch_sub(1);
      paired.running_threads.fetch_sub(1);
      return;
    }
  }
}

}  // namespace kv3::paired
