#pragma once
// A stand-in gaming PC for the second PC's tests: a TLS server on 127.0.0.1
// that serves connections one after the other and answers each request
// frame as the test scripts it (raw bytes allowed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "paired/link.hpp"

namespace kv3::test {

// A listening socket on 127.0.0.1 at a free port, written to `port`.
inline paired::Socket listen_on_loopback(int backlog, uint16_t& port) {
  paired::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(listener.fd(), backlog), 0);
  EXPECT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  return listener;
}

class FrameServer {
 public:
  using Json = nlohmann::json;
  using Answer = std::function<void(paired::TlsStream&, const Json& request)>;

  FrameServer(paired::SslCtxPtr ctx, Answer answer) : ctx_(std::move(ctx)), answer_(std::move(answer)) {
    listener_ = listen_on_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Also ends the connection being served, which a client may still hold.
  ~FrameServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
    }
    thread_.join();
  }
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // Writes `answer` as one frame.
  static void answer_with(paired::TlsStream& tls, const Json& answer) {
    ASSERT_TRUE(paired::write_frame(tls, answer.dump(), paired::kMaxAnswerFrame));
  }

 private:
  void serve() {
    for (;;) {
      paired::Socket peer(::accept(listener_.fd(), nullptr, nullptr));
      if (peer.fd() < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ++connections_;
        peer_ = peer.fd();
      }
      auto tls = paired::TlsStream::server(ctx_.get(), peer.fd());
      while (tls) {
        auto frame = paired::read_frame(*tls, paired::kMaxRequestFrame);
        if (!frame.body) break;
        Json request = Json::parse(*frame.body);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        answer_(*tls, request);
      }
      std::lock_guard lock(mutex_);
      peer_ = -1;
    }
  }

  paired::SslCtxPtr ctx_;
  Answer answer_;
  paired::Socket listener_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Json> requests_;
  int connections_ = 0;
  int peer_ = -1;  // the connection being served
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kv3::test
