#pragma once
// The process's one pairing record: idle, pairing as a second PC, hosting as
// the gaming PC, or linked to a gaming PC; its generation; the operation lock
// of the gaming PC's side; and the settings of hosting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"
#include "lib/command.hpp"
#include "paired/client.hpp"
#include "paired/invitation.hpp"

namespace kv3::paired {

inline constexpr uint16_t kListenerPort = 31896;

struct Idle {};

// This PC (the second PC) is pairing for the workspace `owner`.
struct PendingPairing {
  std::string owner;
};

// This PC hosts a pairing as the gaming PC.
struct Hosting {
  host::WindowPtr host_window;  // re-checked before every verified request
  std::string owner_slug;
  std::string profile_id;
  std::string rsi_handle;
  std::string host_device;
  Invitation sent_invitation;
  std::string session_secret;
  std::string verified_proof;
  Clock::Steady::time_point verified_at;
  uint64_t last_sequence = 0;
  uint64_t last_activity = 0;     // Unix seconds
  uint64_t hosting_deadline = 0;  // Unix seconds
  std::optional<std::string> peer_address;  // the paired PC's IP address as text; never a port
};

// A link's connection and the numbers of its requests.
struct PairedSession {
  std::unique_ptr<ClientConnection> connection;  // none until a request needs it, and after a failure
  std::string secret;  // the invitation's until the gaming PC accepts the pairing, then the session's
  std::string proof;
  std::optional<Clock::Steady::time_point> proof_minted_at;
  uint64_t sequence = 0;  // of the last request sent
};

struct PairedStatus {
  std::optional<std::string> last_error;
  std::optional<Clock::Steady::time_point> last_exchange;
  uint64_t last_exchange_time = 0;  // Unix seconds
};

// The second PC's record of one link. Copies share the session, the request
// lock (one request at a time), the status and the alive flag.
struct PairedLink {
  std::string owner;
  std::string profile_id;
  std::string handle;
  std::string device;
  Invitation invitation;
  std::string source_id;  // a random UUID made with the link: pages notice a change of gaming PC by it
  std::shared_ptr<Guarded<PairedSession>> session = std::make_shared<Guarded<PairedSession>>();
  std::shared_ptr<std::mutex> request_lock = std::make_shared<std::mutex>();
  std::shared_ptr<Guarded<PairedStatus>> status = std::make_shared<Guarded<PairedStatus>>();
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

using PairingState = std::variant<Idle, PendingPairing, Hosting, PairedLink>;

// The membership request of the sign-in module, replaceable by tests.
using MembershipCheck = std::function<Result<nlohmann::json>(host::App&, const std::string& slug,
                                                             const nlohmann::json& body)>;
// Checks the `address` a page asks to host on: the address to bind, or a message.
using AddressPolicy = std::function<Result<std::string>(std::string_view address)>;
// Starts `body` on a thread of its own named `name`; false when none can start.
using ThreadStarter = std::function<bool(const char* name, std::function<void()> body)>;

// The release program keeps the defaults; tests give an ephemeral port,
// loopback addresses, a scripted membership check and short socket time-outs.
struct HostSettings {
  uint16_t port = kListenerPort;
  AddressPolicy address_policy;     // empty: `lan_address_policy`
  MembershipCheck membership;       // empty: the sign-in module's membership request
  ThreadStarter start_thread;       // empty: `start_named_thread`
  std::chrono::milliseconds receive_timeout{25'000};
  std::chrono::milliseconds send_timeout{5'000};
};

// This PC's radio status as `voice_status` reports it to `call`'s window.
using RadioStatus = std::function<Result<nlohmann::json>(host::App&, const lib::Call& call)>;

// How the second PC reaches a gaming PC. The release program keeps the
// defaults; tests admit loopback, shorten the time-outs and fake the radio.
struct LinkSettings {
  GamingPcPolicy policy;     // empty: `private_lan_policy`
  ClientTimeouts timeouts;
  RadioStatus radio_status;  // empty: the radio module's `voice_status`
};

struct State {
  Guarded<PairingState> state{PairingState(Idle{})};
  // Changed only under the state's lock, always by adding one; read freely.
  std::atomic<uint64_t> generation{0};
  // Held by every session step and the undoing of an undelivered pairing
  // answer, always before the state's lock.
  std::mutex operation_lock;
  Guarded<HostSettings> settings;
  Guarded<LinkSettings> link_settings;
  // Listener and connection threads still running (tests wait for none).
  std::atomic<int> running_threads{0};
};

// Ends the pairing, hosting or link that workspace `slug` owns.
void end_workspace_pairing(host::App& app, const std::string& slug);

inline constexpr std::string_view kPairingCancelled = "Pairing was cancelled.";
inline constexpr std::string_view kCompanionUnavailable = "Companion unavailable";
inline constexpr std::string_view kPairingUnderWay =
    "This PC is already pairing, hosting or paired. Disconnect it before pairing again.";

// Held by a pairing for as long as it runs: on release, a state that is still
// PendingPairing under the guard's generation returns to Idle.
class PendingPairingGuard {
 public:
  PendingPairingGuard(State& state, uint64_t generation) : state_(&state), generation_(generation) {}
  PendingPairingGuard(PendingPairingGuard&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), generation_(other.generation_) {}
  PendingPairingGuard(const PendingPairingGuard&) = delete;
  PendingPairingGuard& operator=(const PendingPairingGuard&) = delete;
  PendingPairingGuard& operator=(PendingPairingGuard&&) = delete;
  ~PendingPairingGuard();

  uint64_t generation() const { return generation_; }
  State& state() const { return *state_; }

 private:
  State* state_;
  uint64_t generation_;
};

// Enters PendingPairing for `owner` from Idle only, advancing the generation so
// that every pairing has one of its own; kPairingUnderWay in any other state.
Result<PendingPairingGuard> begin_pending_pairing(State& state, const std::string& owner);

// Makes `link` the current state when the guard's generation is still current;
// else kPairingCancelled (kCompanionUnavailable when the lock is unusable).
Result<void> set_paired_if_current(const PendingPairingGuard& guard, PairedLink link);

// Ends the hosting of `generation` when it is still the current one (the
// listener's own stop, a listener that could not start).
void end_hosting_if_current(State& state, uint64_t generation);

}  // namespace kv3::paired
