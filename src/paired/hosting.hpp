#pragma once
// The gaming PC's side of a pairing: starting to host (the body of
// `companion_host`), the listener thread, each accepted connection and the
// session step it runs for every request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "lib/command.hpp"
#include "paired/link.hpp"
#include "paired/state.hpp"

namespace kv3::paired {

inline constexpr uint64_t kHostingPeriodSeconds = 28'800;
inline constexpr uint64_t kIdleLimitSeconds = 120;
inline constexpr int kMostConnections = 4;
inline constexpr const char* kListenerThreadName = "ulmix-paired-listener";

// The hosting settings of the state, with the defaults filled in.
HostSettings host_settings(host::App& app);

// Hosts a pairing for the workspace of `window`: {"expires", "invitation"} or a message.
Result<nlohmann::json> host_pairing(host::App& app, const host::WindowPtr& window, std::string_view address);
// `companion_host` with pairing available: the calling window, then `host_pairing`.
Result<lib::Reply> companion_host_body(host::App& app, const lib::Call& call);

// Body of the listener thread of the pairing `generation`.
void run_pairing_listener(host::App& app, uint64_t generation, Socket listener, SslCtxPtr server);

struct PairedConnection {
  host::App* app = nullptr;
  uint64_t generation = 0;
  std::string peer_ip;  // the peer's IP address as text; the port is not kept
  Socket socket;
  ReadDeadline accepted;  // when the listener accepted the connection
  SslCtxPtr server;
  std::shared_ptr<std::atomic<int>> active;
};
// Body of a connection thread: one request at a time until the connection ends.
void serve_paired_connection(PairedConnection connection);

// A JSON number written as a whole number from 0 to 2^64-1.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& value);

// One request of the second PC: the answer's value, or its error text.
Result<nlohmann::json> handle_paired_message(host::App& app, uint64_t generation, const nlohmann::json& request,
                                             const std::string& peer_ip);

}  // namespace kv3::paired
