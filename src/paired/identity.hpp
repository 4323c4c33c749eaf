#pragma once
// The gaming PC's TLS identity for one pairing: a fresh P-256 key kept in
// memory, a self-signed certificate for the listening address, and the
// server configuration that presents it.
#include <string>
#include <string_view>

#include "kv3/base/result.hpp"
#include "paired/link.hpp"

namespace kv3::paired {

struct ListenerIdentity {
  SslCtxPtr server;              // library defaults, no client certificate
  std::string certificate_der;
  std::string certificate_text;  // the DER in base64url without padding
};

// "Pairing certificate unavailable", "TLS unavailable" or "TLS certificate unavailable" on failure.
Result<ListenerIdentity> make_listener_identity(std::string_view address);

}  // namespace kv3::paired
