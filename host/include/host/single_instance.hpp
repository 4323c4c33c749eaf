#pragma once
// One instance per user: the first start listens on a Unix socket in a folder
// private to the user ($XDG_RUNTIME_DIR when it is, else a 0700 folder the
// program makes in the temporary folder); a later start hands its arguments
// and working folder over and ends. Both ends check that the peer runs as the
// same user, and neither waits on the other without a bound. A running
// instance that is ending takes no hand-over: the later start waits for it to
// let go of the name and becomes the running instance. One that cannot say
// yet (it is asking its pages whether it may end) tells the later start to
// wait, again and again while it cannot, and answers once it can; one that
// holds as many waiting starts as it keeps sends the surplus away to come back
// in a while. A later start says when it began, so that the running instance
// orders the starts by when they came, however often each had to try.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
  // Each time the running instance tells a later start to wait, the later
  // start gives it `hand_over` again, and this long in all: past the 45 s a
  // quit waits for its pages' answers, with room for a loaded machine.
  std::chrono::milliseconds told_to_wait{120000};
  // Sent away to come back later, a later start tries again after this long
  // (the pace at which the running instance tells those it holds to wait),
  // its limit started anew as when told to wait.
  std::chrono::milliseconds come_back{2000};
  // A listener that cannot take a waiting start in (out of files or memory)
  // stops listening this long before it tries again, instead of spinning.
  std::chrono::milliseconds listen_again{200};
};

// A later start's hand-over as the running instance got it. It is answered
// once, where it is delivered: taken, turned away, or sent away to come back
// later; before that the later start may be told to wait any number of
// times. One dropped unanswered
// closes the connection, and the later start tries again as after "ending".
class HandOver {
 public:
  std::vector<std::string> args;
  std::string cwd;
  // When the later start began, on the steady clock every process shares, and
  // no later than when its hand-over came: no start makes itself newer than
  // one that begins after that. A start that does not say counts as coming
  // when its hand-over came.
  std::chrono::steady_clock::time_point came;

  void take() const;         // the later start ends (exit 0)
  void turn_away() const;    // the program is ending: the later start becomes the instance once it let go
  void ask_to_wait() const;  // the later start keeps waiting, its limit started anew
  // Not held any longer: the later start comes back after
  // InstanceLimits::come_back, its limit started anew.
  void ask_to_come_back() const;

 private:
  friend class SingleInstance;
  struct Line;  // the connection to the later start
  HandOver(std::vector<std::string> a, std::string c, std::chrono::steady_clock::time_point began, int connection);
  void answer(std::string_view text, bool last) const;
  std::shared_ptr<Line> line_;
};

class SingleInstance {
 public:
  explicit SingleInstance(const std::string& identifier, InstanceLimits limits = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Either becomes the running instance (true) or hands `args` and `cwd` to
  // the running one (false). Fails when neither is possible in time.
  // `told_to_wait` runs the first time the running instance tells this start
  // to wait for its answer.
  kv3::Result<bool> acquire(const std::vector<std::string>& args, const std::string& cwd,
                            const std::function<void()>& told_to_wait = {});
  // Answers a hand-over (HandOver), now or later.
  using Deliver = std::function<void(HandOver hand)>;
  // Listens for hand-overs on a thread of its own, serving every client at
  // once; `post` moves each delivery to where it must run (the main thread),
  // and the later start is answered from there.
  void serve(Deliver deliver, std::function<void(std::function<void()>)> post);
  // Stops listening and frees the name, so that a successor started next
  // becomes the running instance instead of handing itself over to this one.
  void release();
  // How often the listener could not take a waiting start in.
  unsigned failed_accepts() const { return failed_accepts_; }

 private:
  kv3::Status locate();  // finds or makes the private folder of the socket

  std::string identifier_;
  InstanceLimits limits_;
  std::string socket_path_;
  std::string lock_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<unsigned> failed_accepts_{0};
};

}  // namespace host
