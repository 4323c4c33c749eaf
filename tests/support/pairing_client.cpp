/*
 * Drives the pairing protocol from the client's end, including the ways a bad peer behaves.
 * connect() yields a plain TCP client; the methods that use TLS run handshake() first, so a test
 * can start with any of them, while closed_before_any_byte() and raw drips work on the bare socket
 * below TLS. Requests go out as JSON in frames, and answers come back the same way.
 */
#include "pairing_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "kv3/base/crypto.hpp"

namespace kv3::test {

std::optional<paired::Invitation> read_invitation_code(std::string_view code) {
  if (!code.starts_with(paired::kInvitationPrefix)) return std::nullopt;
  std::string b64(code.substr(paired::kInvitationPrefix.size()));
  // Turns the URL-safe alphabet back into the standard one; the padding then fills the last group
  // of four, so 10 characters gain two '='.
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  auto text = base64_decode(b64);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  paired::Invitation inv;
  inv.protocol = j.value("protocol", 0u);
  inv.address = j.value("address", "");
  inv.certificate = j.value("certificate", "");
  inv.challenge = j.value("challenge", "");
  inv.secret = j.value("secret", "");
  inv.expires = j.value("expires", uint64_t{0});
  inv.device = j.value("device", "");
  return inv;
}

bool dripped_until_cut(std::string_view bytes, std::chrono::milliseconds gap,
                       const std::function<bool(char)>& send_one) {
  for (char byte : bytes) {
    if (!send_one(byte)) return true;
    std::this_thread::sleep_for(gap);
  }
  return false;
}

std::string frame(std::string_view body, std::optional<uint32_t> length) {
  // The header is big-endian: a 300-byte body gives 00 00 01 2C. A given length is not checked
  // against the body, so a test can announce more than it sends.
  const uint32_t n = length.value_or(static_cast<uint32_t>(body.size()));
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>(n & 0xFF)};
  return out + std::string(body);
}

// The count of 5 keeps the final zero byte, which would otherwise end the literal and lose half of
// the length 0x4000.
std::string unfinished_tls_record(size_t n) { return std::string("\x16\x03\x01\x40\x00", 5) + std::string(n, '\0'); }

PairingClient::PairingClient(paired::Socket s) : socket_(std::move(s)) {}

std::optional<PairingClient> PairingClient::connect(const std::string& ip, uint16_t port,
                                                    std::chrono::milliseconds limit) {
  paired::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  paired::set_socket_timeouts(s.fd(), limit, limit);
  return PairingClient(std::move(s));
}

bool PairingClient::handshake() {
  if (tls_) return true;
  ctx_ = paired::SslCtxPtr(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  tls_ = paired::TlsStream::client(ctx_.get(), socket_.fd(), "127.0.0.1");
  return tls_ && SSL_do_handshake(tls_->ssl()) == 1;
}

bool PairingClient::send(std::string_view bytes) { return handshake() && tls_->write_all(bytes); }

bool PairingClient::send_frame(const nlohmann::json& request) {
  return handshake() && paired::write_frame(*tls_, request.dump(), paired::kMaxAnswerFrame);
}

std::optional<nlohmann::json> PairingClient::read_answer() {
  if (!handshake()) return std::nullopt;
  auto frame = paired::read_frame(*tls_, paired::kMaxAnswerFrame);
  if (!frame.body) return std::nullopt;
  return nlohmann::json::parse(*frame.body, nullptr, false);
}

std::optional<nlohmann::json> PairingClient::exchange(const nlohmann::json& request) {
  if (!send_frame(request)) return std::nullopt;
  return read_answer();
}

bool PairingClient::closed_by_server() {
  if (!handshake()) return true;
  char byte;
  // A clean close leaves errno alone, so without this an old EAGAIN would pass for a time-out.
  errno = 0;
  if (tls_->read_exact(&byte, 1)) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK;  // a time-out is not a close
}

bool PairingClient::closed_before_any_byte() {
  char byte;
  // Zero means an orderly close; a time-out or a reset gives -1, and a byte read here is lost to a
  // later handshake.
  return ::recv(socket_.fd(), &byte, 1, 0) == 0;
}

bool PairingClient::drip(std::string_view bytes, std::chrono::milliseconds gap, bool through_tls) {
  if (through_tls && !handshake()) return true;
  // On the raw path MSG_NOSIGNAL makes a write to a cut connection fail, which counts as the cut,
  // instead of raising SIGPIPE and ending the test process.
  return dripped_until_cut(bytes, gap, [&](char byte) {
    if (through_tls) return tls_->write_all(std::string_view(&byte, 1));
    return ::send(socket_.fd(), &byte, 1, MSG_NOSIGNAL) == 1;
  });
}

void PairingClient::reset() {
  // A linger time of zero makes the close send a reset instead of the usual FIN, so it must be set
  // before the socket goes.
  linger l{1, 0};
  setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  socket_ = paired::Socket();
}

}  // namespace kv3::test
