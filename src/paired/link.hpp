#pragma once
// The pairing link's transport, shared by both PCs: a TLS session over a
// blocking socket and the frames on it (a 4-byte big-endian length, then
// that many bytes of JSON).
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::paired {

inline constexpr size_t kMaxRequestFrame = 1'200'000;  // second PC to gaming PC
inline constexpr size_t kMaxAnswerFrame = 8'000'000;   // gaming PC to second PC

// A point in real time by which the peer must have sent what is awaited.
using ReadDeadline = std::chrono::steady_clock::time_point;

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// A socket descriptor closed once, on destruction.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  int release();

 private:
  int fd_;
};

// Receive and send time-outs of a blocking socket; false when either cannot be set.
bool set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

// One TLS session on a connected blocking socket. The handshake runs with the
// first read or write. It is released without a closing alert.
class TlsStream {
 public:
  // None when the session cannot be made.
  static std::optional<TlsStream> server(SSL_CTX* ctx, int fd);
  // A client session that names the server `server_name` (an IP address text or a host name).
  static std::optional<TlsStream> client(SSL_CTX* ctx, int fd, const std::string& server_name);

  // Exactly n bytes, or false (handshake failure, time-out, the peer closing).
  bool read_exact(char* out, size_t n);
  // Every byte written and on the socket, or false.
  bool write_all(std::string_view bytes);
  // From now on every read from the socket, the handshake's too, waits at
  // most until `deadline` and fails once it has passed, however the peer
  // spreads its bytes. Without one, each read waits up to the socket's
  // receive time-out.
  void read_by(ReadDeadline deadline) { *deadline_ = deadline; }
  SSL* ssl() { return ssl_.get(); }

 private:
  struct Free {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  explicit TlsStream(SSL* s) : ssl_(s) {}
  // Binds the session to `fd` with reads bounded by the deadline.
  bool attach(int fd);
  std::unique_ptr<SSL, Free> ssl_;
  // On the heap: the socket's reads find it there after the stream moves.
  std::unique_ptr<std::optional<ReadDeadline>> deadline_ = std::make_unique<std::optional<ReadDeadline>>();
};

// Closed: no length could be read; BadLength: 0 or above the limit; BodyCut:
// the body ended early.
enum class FrameError { Closed, BadLength, BodyCut };

// The next frame's bytes (1..max), or why there is none.
struct FrameRead {
  std::optional<std::string> body;
  FrameError error = FrameError::Closed;
};
FrameRead read_frame(TlsStream& stream, size_t max);
// The length then the body; false when the body is empty or above `max` (nothing
// written) or the write fails.
bool write_frame(TlsStream& stream, std::string_view body, size_t max);

}  // namespace kv3::paired
