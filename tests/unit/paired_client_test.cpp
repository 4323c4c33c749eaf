// The second PC's TLS client against a stand-in gaming PC on loopback: the
// pinned certificate, a re-issued or foreign one, and a server that never
// speaks TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "kv3/base/crypto.hpp"
#include "frame_server.hpp"
#include "pairing_client.hpp"
#include "paired/client.hpp"
#include "paired/identity.hpp"

namespace kv3::paired {
namespace {

// Accepts one connection on 127.0.0.1; runs the TLS server side with `ctx`
// (none: stays silent, or drips `drip` byte by byte) until the client goes away.
class StandInServer {
 public:
  explicit StandInServer(SslCtxPtr ctx, std::string drip = {}) : ctx_(std::move(ctx)) {
    listener_ = test::listen_on_loopback(1, port_);
    thread_ = std::thread([this, drip] {
      Socket peer(::accept(listener_.fd(), nullptr, nullptr));
      if (peer.fd() < 0) return;
      if (!drip.empty()) {
        drip_cut_.set_value(test::dripped_until_cut(drip, std::chrono::milliseconds(100), [&](char byte) {
          return ::send(peer.fd(), &byte, 1, MSG_NOSIGNAL) == 1;
        }));
        return;
      }
      if (ctx_) {
        auto tls = TlsStream::server(ctx_.get(), peer.fd());
        if (tls && SSL_accept(tls->ssl()) == 1) {
          char byte;
          (void)tls->read_exact(&byte, 1);  // until the client closes
          return;
        }
      }
      char byte;
      while (::recv(peer.fd(), &byte, 1, 0) > 0) {
      }
    });
  }
  ~StandInServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  GamingPcAddress address() const { return {0x7F000001u, port_}; }
  // Whether the client cut the drip short; waits for the drip to end.
  bool cut() { return drip_cut_.get_future().get(); }

 private:
  SslCtxPtr ctx_;
  std::promise<bool> drip_cut_;
  Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The same certificate with another serial number, signed again with its key.
SslCtxPtr reissued(const ListenerIdentity& identity) {
  X509* cert = X509_dup(SSL_CTX_get0_certificate(identity.server.get()));
  EVP_PKEY* key = SSL_CTX_get0_privatekey(identity.server.get());
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  X509_free(cert);
  return ctx;
}

std::string outcome(const Result<std::unique_ptr<ClientConnection>>& r) { return r ? "connected" : r.error(); }

TEST(PairingClient, TrustsOnlyThePinnedCertificate) {
  auto pinned = make_listener_identity("127.0.0.1");
  auto other = make_listener_identity("127.0.0.1");
  auto other_address = make_listener_identity("127.0.0.2");
  ASSERT_TRUE(pinned && other && other_address);
  struct Case {
    const char* name;
    SslCtxPtr server;
    std::string pin;
    std::string_view expected;
  } cases[] = {
      {"pinned", pinned->server, pinned->certificate_text, "connected"},
      {"re-issued, same key", reissued(*pinned), pinned->certificate_text, kCertificateChanged},
      {"another key", other->server, pinned->certificate_text, kCertificateRefused},
      {"pinned, made for another address", other_address->server, other_address->certificate_text,
       kCertificateRefused},
  };
  for (auto& c : cases) {
    StandInServer server(c.server);
    auto r = connect_gaming_pc(server.address(), c.pin);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

TEST(PairingClient, FailuresBeforeAndDuringTheHandshake) {
  auto pinned = make_listener_identity("127.0.0.1");
  ASSERT_TRUE(pinned);
  for (std::string bad : {pinned->certificate_text + "=", std::string("not*base64"), base64url_encode("junk")})
    EXPECT_EQ(outcome(connect_gaming_pc({0x7F000001u, 9}, bad)), kInvalidCertificate) << bad;

  ClientTimeouts quick;
  quick.receive = std::chrono::milliseconds(300);
  {
    StandInServer silent(nullptr);
    EXPECT_EQ(outcome(connect_gaming_pc(silent.address(), pinned->certificate_text, quick)), kHandshakeUnfinished);
  }
  {
    // Bytes that come well within each read's wait still end at one deadline.
    StandInServer dripping(nullptr, test::unfinished_tls_record(300));
    EXPECT_EQ(outcome(connect_gaming_pc(dripping.address(), pinned->certificate_text, quick)), kHandshakeUnfinished);
    EXPECT_TRUE(dripping.cut());
  }
  GamingPcAddress closed;
  {
    StandInServer gone(nullptr);
    closed = gone.address();
    // The destructor closes the listener; nothing listens on its port after.
  }
  EXPECT_EQ(outcome(connect_gaming_pc(closed, pinned->certificate_text)),
            "Couldn’t reach the gaming PC at " + address_text(closed) +
                ". Keep its invitation open, use the same private network, and allow ULMIX through the gaming PC’s "
                "firewall on private networks.");
}

}  // namespace
}  // namespace kv3::paired
