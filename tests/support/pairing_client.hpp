#pragma once
// A raw client of the gaming PC's pairing listener for tests: plain TCP, then
// TLS (no certificate check) and frames written byte by byte as the test wants.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "paired/invitation.hpp"
#include "paired/link.hpp"

namespace kv3::test {

// Sends `bytes` one at a time through `send_one`, `gap` apart: a peer that
// drips, each byte well within a per-read time-out. True when the other side
// cut the connection (a send failed) before the last byte went out.
bool dripped_until_cut(std::string_view bytes, std::chrono::milliseconds gap,
                       const std::function<bool(char)>& send_one);

// The start of a TLS handshake record that announces 16 KiB, then `n` zero
// bytes of it: a handshake that never completes while it drips.
std::string unfinished_tls_record(size_t n);

// A frame whose body is `body` as written, with `length` in its header
// (the body's own length when none).
std::string frame(std::string_view body, std::optional<uint32_t> length = std::nullopt);

// The invitation inside a code (the test's own reading of it).
std::optional<paired::Invitation> read_invitation_code(std::string_view code);

class PairingClient {
 public:
  // A TCP connection to ip:port with real-time limits on reads and writes; none when refused.
  static std::optional<PairingClient> connect(const std::string& ip, uint16_t port,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs the TLS handshake; false when the server closed or refused it.
  bool handshake();
  // Bytes into the TLS stream (handshake first when not yet done).
  bool send(std::string_view bytes);
  bool send_frame(const nlohmann::json& request);
  // The next answer frame, or none when the connection closed (or timed out).
  std::optional<nlohmann::json> read_answer();
  // One request, its answer.
  std::optional<nlohmann::json> exchange(const nlohmann::json& request);
  // True when the server closes the connection before `limit` without sending more.
  bool closed_by_server();
  // True when the server closes the plain TCP connection without sending any byte.
  bool closed_before_any_byte();
  // Drips `bytes` (see dripped_until_cut) raw on the socket, or into the
  // TLS stream after the handshake.
  bool drip(std::string_view bytes, std::chrono::milliseconds gap, bool through_tls);
  // Drops the connection with a TCP reset.
  void reset();

 private:
  explicit PairingClient(paired::Socket s);
  paired::Socket socket_;
  paired::SslCtxPtr ctx_;
  std::optional<paired::TlsStream> tls_;
};

}  // namespace kv3::test
