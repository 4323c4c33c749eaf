#pragma once
// One instance per user: the first start listens on a Unix socket (in
// $XDG_RUNTIME_DIR when it is private to the user, else in the abstract
// namespace with the user id in its name); a later start hands its arguments
// and working folder over and ends. Both ends check that the peer runs as the
// same user.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kv3/base/result.hpp"

namespace host {

class SingleInstance {
 public:
  explicit SingleInstance(const std::string& identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Either becomes the running instance (true) or hands `args` and `cwd` to
  // the running one (false). Fails when neither is possible.
  kv3::Result<bool> acquire(const std::vector<std::string>& args, const std::string& cwd);
  using Deliver = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Listens for hand-overs on a thread of its own; `post` moves each delivery
  // to where it must run (the main thread).
  void serve(Deliver deliver, std::function<void(std::function<void()>)> post);
  // Stops listening and frees the name, so that a successor started next
  // becomes the running instance instead of handing itself over to this one.
  void release();

 private:
  std::string socket_path_;  // filesystem path, or "@name" for the abstract namespace
  std::string lock_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace host
