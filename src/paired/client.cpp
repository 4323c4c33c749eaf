/*
 * Opens a TLS connection to a given address and keeps it only if the server shows exactly the
 * certificate the caller passed in. The certificate is decoded and parsed first, so a bad one
 * fails before any network traffic; it then becomes the sole trust anchor of a TLS context, and
 * the TCP connection and handshake follow. The verify callback may let a re-issued certificate
 * through the handshake, and the byte comparison at the end turns it down with its own message.
 * Socket, context and stream are handed back together, as the stream depends on the other two.
 */
#include "paired/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "kv3/base/crypto.hpp"

namespace kv3::paired {

namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed; if p stops short of the end, bytes follow the
  // certificate and the whole input counts as unreadable.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  // An encoding failure gives an empty string, which cannot match the pinned bytes because
  // connect_gaming_pc refuses an empty certificate up front.
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// OpenSSL refuses a self-signed leaf that is not the anchor itself even when
// the anchor is a re-issue of it. Such a leaf is let through when its key and
// subject are the pinned certificate's (the IP check still runs), so that the
// byte comparison afterwards reports a changed certificate, not a refusal.
int accept_reissued_pin(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  int error = X509_STORE_CTX_get_error(store);
  // Other verification errors, such as an expired certificate, stay refusals.
  if (error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT && error != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) return 0;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pinned = ssl ? static_cast<X509*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!pinned || !leaf || X509_STORE_CTX_get_error_depth(store) != 0) return 0;
  // EVP_PKEY_eq has negative results for keys it cannot compare, so only 1 counts as equal.
  bool same = EVP_PKEY_eq(X509_get0_pubkey(leaf), X509_get0_pubkey(pinned)) == 1 &&
              X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_subject_name(pinned)) == 0;
  if (!same) return 0;
  // Returning 1 alone would leave the old error behind as the connection's verify result.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// A client configuration whose one trust anchor is `pinned`; the context
// keeps the pinned certificate in its app data for the verify callback.
SslCtxPtr pinned_client_context(X509Ptr pinned) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), [](SSL_CTX* c) {
    if (!c) return;
    X509_free(static_cast<X509*>(SSL_CTX_get_app_data(c)));
    SSL_CTX_free(c);
  });
  if (!ctx || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pinned.get()) != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_reissued_pin);
  // The store took its own reference above, so this one passes to the context and the deleter
  // frees it. Releasing after the last step that can fail leaves `pinned` the owner on the early
  // return.
  SSL_CTX_set_app_data(ctx.get(), pinned.release());
  return ctx;
}

// A TCP connection within `limit`, blocking again once connected.
std::optional<Socket> connect_tcp(const GamingPcAddress& address, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and poll can bound the wait.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port);
  to.sin_addr.s_addr = htonl(address.ip);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{s.fd(), POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded. A
    // time-out leaves `ready` at 0 and fails here too.
    if (ready != 1 || getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return std::nullopt;
  }
  int flags = fcntl(s.fd(), F_GETFL);
  if (flags < 0 || fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return s;
}

}  // namespace

std::string address_text(const GamingPcAddress& address) {
  in_addr a{htonl(address.ip)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(address.port);
}

Result<std::unique_ptr<ClientConnection>> connect_gaming_pc(const GamingPcAddress& address,
                                                            std::string_view certificate_text,
                                                            const ClientTimeouts& timeouts) {
  auto der = base64url_decode(certificate_text);
  if (!der || der->empty()) return fail(std::string(kInvalidCertificate));
  X509Ptr pinned = parse_der(*der);
  if (!pinned) return fail(std::string(kInvalidCertificate));

  auto c = std::make_unique<ClientConnection>();
  c->ctx = pinned_client_context(std::move(pinned));
  if (!c->ctx) return fail("TLS unavailable");

  auto socket = connect_tcp(address, timeouts.connect);
  if (!socket)
    return fail("Couldn’t reach the gaming PC at " + address_text(address) +
                ". Keep its invitation open, use the same private network, and allow ULMIX through the gaming "
                "PC’s firewall on private networks.");
  c->socket = std::move(*socket);
  if (!set_socket_timeouts(c->socket.fd(), timeouts.receive, timeouts.send)) return fail("Connection unavailable");

  std::string ip = address_text(address);
  ip.resize(ip.rfind(':'));
  c->tls = TlsStream::client(c->ctx.get(), c->socket.fd(), ip);
  if (!c->tls) return fail("TLS unavailable");
  c->tls->read_by(std::chrono::steady_clock::now() + timeouts.receive);  // the whole handshake

  // SSL_get_error also looks at this thread's error queue, so a stale entry from earlier OpenSSL
  // work could make a time-out look like a refused certificate.
  ERR_clear_error();
  int done = SSL_do_handshake(c->tls->ssl());
  if (done != 1) {
    int error = SSL_get_error(c->tls->ssl(), done);
    ERR_clear_error();
    return fail(std::string(error == SSL_ERROR_SSL ? kCertificateRefused : kHandshakeUnfinished));
  }
  X509Ptr presented(SSL_get1_peer_certificate(c->tls->ssl()));
  if (!presented || der_of(presented.get()) != *der) return fail(std::string(kCertificateChanged));
  return c;
}

}  // namespace kv3::paired
