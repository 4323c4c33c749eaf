#pragma once
// The loopback server that waits for the system browser to come back from
// the service with the receipt of a browser sign-in.
#include <cstdint>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "kv3/base/result.hpp"

namespace kv3::auth_broker {

// A TCP listener on 127.0.0.1 in non-blocking mode; closed with the object.
class LoopbackListener {
 public:
  static Result<LoopbackListener> open();  // "Could not open a local sign-in connection."
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void close();

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline constexpr std::string_view kReturnPathPrefix = "/ulmix-desktop-return/";

struct ReturnOutcome {
  enum class Kind { Receipt, Withdrawn, Failed };
  Kind kind = Kind::Withdrawn;
  std::string text;  // the receipt, or the failure message
};

// Waits (up to 600 s on the broker's clock) for this sign-in's return. Owns
// and closes the listener. Ends with nothing as soon as the request is no
// longer the workspace's open request.
ReturnOutcome sign_in_return_server(host::App& app, const std::string& slug, const std::string& request_id,
                                    LoopbackListener listener);

}  // namespace kv3::auth_broker
