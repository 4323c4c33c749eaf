/*
 * Carries length-prefixed frames over TLS on a blocking socket and bounds how long a read may
 * wait. TlsStream attaches a callback to the socket's BIO; once a deadline is set, the callback
 * cuts the receive time-out to the time that remains before a socket read starts. read_frame and
 * write_frame sit on read_exact and write_all, which loop until the requested bytes are through or
 * the session fails. The stream does not own the descriptor, so whoever holds the Socket must keep
 * it open for as long as the stream is used.
 */
#include "paired/link.hpp"

#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <mutex>

namespace kv3::paired {

namespace {

// A peer that goes away mid-write must fail the write, not end the program.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Runs before each read from the socket: the wait is cut to the time left
// before the stream's deadline, and a read after it is refused.
long read_within_deadline(BIO* bio, int operation, const char*, size_t, int, long, int ret, size_t*) {
  // A plain BIO_CB_READ is the call made before the read; the one after it carries an extra return
  // bit and passes through here with its result unchanged.
  if (operation != BIO_CB_READ) return ret;
  const auto* deadline = reinterpret_cast<const std::optional<ReadDeadline>*>(BIO_get_callback_arg(bio));
  if (!deadline || !*deadline) return ret;
  // Rounded up because a zero SO_RCVTIMEO means no time-out at all: 300 ns left becomes 1 µs, and
  // 2.5 s becomes 2 s and 500,000 µs.
  const auto left =
      std::chrono::ceil<std::chrono::microseconds>(**deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return -1;
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(left / 1'000'000);
  wait.tv_usec = static_cast<suseconds_t>(left % 1'000'000);
  if (setsockopt(static_cast<int>(BIO_get_fd(bio, nullptr)), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return -1;
  return ret;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  auto as_timeval = [](std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
  };
  timeval r = as_timeval(receive), s = as_timeval(send);
  bool ok = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0;
  // The send time-out is attempted even when the receive one failed, since ok is tested last.
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) == 0 && ok;
}

bool TlsStream::attach(int fd) {
  if (SSL_set_fd(ssl_.get(), fd) != 1) return false;
  BIO* socket = SSL_get_rbio(ssl_.get());
  BIO_set_callback_ex(socket, read_within_deadline);
  // Points at the heap value, so a later read_by is seen by the callback without attaching again.
  BIO_set_callback_arg(socket, reinterpret_cast<char*>(deadline_.get()));
  return true;
}

std::optional<TlsStream> TlsStream::server(SSL_CTX* ctx, int fd) {
  ignore_broken_pipes();
  SSL* s = SSL_new(ctx);
  if (!s) return std::nullopt;
  // From here stream owns s, so the early return frees it.
  TlsStream stream(s);
  if (!stream.attach(fd)) return std::nullopt;
  SSL_set_accept_state(s);
  return stream;
}

std::optional<TlsStream> TlsStream::client(SSL_CTX* ctx, int fd, const std::string& server_name) {
  ignore_broken_pipes();
  SSL* s = SSL_new(ctx);
  if (!s) return std::nullopt;
  TlsStream stream(s);
  if (!stream.attach(fd)) return std::nullopt;
  // An IP address is checked as one (and sent without SNI); a name as a name.
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
    if (SSL_set_tlsext_host_name(s, server_name.c_str()) != 1 || SSL_set1_host(s, server_name.c_str()) != 1)
      return std::nullopt;
  }
  SSL_set_connect_state(s);
  return stream;
}

bool TlsStream::read_exact(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), out + done, n - done, &got) != 1) return false;
    done += got;
  }
  return true;
}

bool TlsStream::write_all(std::string_view bytes) {
  // Without partial writes, SSL_write_ex returns only once every byte went out.
  size_t done = 0;
  while (done < bytes.size()) {
    size_t put = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &put) != 1) return false;
    done += put;
  }
  return true;
}

FrameRead read_frame(TlsStream& stream, size_t max) {
  unsigned char head[4];
  if (!stream.read_exact(reinterpret_cast<char*>(head), 4)) return {};
  size_t length = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | size_t{head[3]};
  // Checked before the body is allocated, so a bad prefix cannot ask for more than max. Bytes 00
  // 00 01 2C give 300.
  if (length == 0 || length > max) return {std::nullopt, FrameError::BadLength};
  std::string body(length, '\0');
  if (!stream.read_exact(body.data(), length)) return {std::nullopt, FrameError::BodyCut};
  return {std::move(body), FrameError::Closed};
}

bool write_frame(TlsStream& stream, std::string_view body, size_t max) {
  if (body.empty() || body.size() > max) return false;
  auto n = static_cast<uint32_t>(body.size());
  // One buffer holds length and body, so both go out through a single write_all.
  std::string frame;
  frame.reserve(4 + body.size());
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>((n >> 16) & 0xFF);
  frame += static_cast<char>((n >> 8) & 0xFF);
  frame += static_cast<char>(n & 0xFF);
  frame += body;
  return stream.write_all(frame);
}

}  // namespace kv3::paired
