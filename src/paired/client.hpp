#pragma once
// The second PC's side of a link's transport: a TLS client connection to the
// gaming PC that trusts only the certificate carried in the invitation.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "kv3/base/result.hpp"
#include "paired/address.hpp"
#include "paired/link.hpp"

namespace kv3::paired {

inline constexpr std::string_view kInvalidCertificate = "Invalid gaming PC certificate";
inline constexpr std::string_view kCertificateRefused =
    "Couldn’t verify the gaming PC’s certificate. Sync both PCs’ clocks and create a fresh invitation.";
inline constexpr std::string_view kHandshakeUnfinished =
    "The gaming PC didn’t finish opening the connection. Keep its invitation open and try again.";
inline constexpr std::string_view kCertificateChanged = "Gaming PC certificate changed. Pair again.";

struct ClientTimeouts {
  std::chrono::milliseconds connect{3'000};
  std::chrono::milliseconds receive{12'000};
  std::chrono::milliseconds send{5'000};
};

// An open TLS connection to the gaming PC with its socket.
struct ClientConnection {
  Socket socket;
  SslCtxPtr ctx;
  std::optional<TlsStream> tls;  // destroyed before the socket closes
};

// Connects, completes the handshake and checks that the gaming PC presented
// the pinned certificate (`certificate_text`: DER in base64url without
// padding); or the message of the step that failed.
Result<std::unique_ptr<ClientConnection>> connect_gaming_pc(const GamingPcAddress& address,
                                                            std::string_view certificate_text,
                                                            const ClientTimeouts& timeouts = {});

// "a.b.c.d:port".
std::string address_text(const GamingPcAddress& address);

}  // namespace kv3::paired
