#pragma once
// One instance per user: the first start listens on a Unix socket in a folder
// private to the user ($XDG_RUNTIME_DIR when it is, else a 0700 folder the
// program makes in the temporary folder); a later start hands its arguments
// and working folder over and ends. Both ends check that the peer runs as the
// same user, and neither waits on the other without a bound. A running
// instance that is ending takes no hand-over: the later start waits for it to
// let go of the name and becomes the running instance.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kv3/base/result.hpp"

namespace host {

struct InstanceLimits {
  // The running instance drops a hand-over whose whole message has not come by then.
  std::chrono::milliseconds message{2000};
  // A later start gives up, with a message, when the lock, the connection and
  // the running instance's answer together take longer.
  std::chrono::milliseconds hand_over{10000};
};

class SingleInstance {
 public:
  explicit SingleInstance(const std::string& identifier, InstanceLimits limits = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Either becomes the running instance (true) or hands `args` and `cwd` to
  // the running one (false). Fails when neither is possible in time.
  kv3::Result<bool> acquire(const std::vector<std::string>& args, const std::string& cwd);
  // Takes a hand-over (true), or turns it away because the program is ending
  // (false): the later start is told so and starts anew.
  using Deliver = std::function<bool(std::vector<std::string> args, std::string cwd)>;
  // Listens for hand-overs on a thread of its own, serving every client at
  // once; `post` moves each delivery to where it must run (the main thread),
  // and the later start is answered from there.
  void serve(Deliver deliver, std::function<void(std::function<void()>)> post);
  // Stops listening and frees the name, so that a successor started next
  // becomes the running instance instead of handing itself over to this one.
  void release();

 private:
  kv3::Status locate();  // finds or makes the private folder of the socket

  std::string identifier_;
  InstanceLimits limits_;
  std::string socket_path_;
  std::string lock_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace host
