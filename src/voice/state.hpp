#pragma once
// The private radio's shared state: the joined workspace, its scope and
// ticket, the radio engine child, the engine's last reported state, the
// requests waiting for the engine, the two generation counters and the radio
// operation lock. Each field behind its own lock.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "kv3/base/clock.hpp"
#include "kv3/base/guarded.hpp"
#include "platform/child_process.hpp"
#include "voice/manifest.hpp"
#include "voice/scope.hpp"

namespace kv3::voice {

// What the engine answered, or the failure text that answered in its place.
using Reply = Result<Json>;

// One engine request's reply: answered once, awaited by the request's sender.
class ReplyChannel {
 public:
  explicit ReplyChannel(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // The first answer counts; later ones are dropped.
  void answer(Reply reply);
  bool answered();
  Clock::Steady::time_point now() const { return clock_->now(); }
  // Waits until the deadline on the clock; nothing on time-out.
  std::optional<Reply> await_until(Clock::Steady::time_point deadline);

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::optional<Reply> reply_;
};
using ReplyChannelPtr = std::shared_ptr<ReplyChannel>;

// The running radio engine: the child (its standard input is the request
// pipe) and the engine generation it was started as. The reader thread owns
// the child's standard output.
struct EngineChild {
  std::shared_ptr<platform::ChildProcess> process;
  uint64_t number = 0;
};

// The radio operation lock: one holder, held across waits (ticket requests,
// engine exchanges), released by the holder.
class OperationLock {
 public:
  void lock() {
    std::unique_lock l(mutex_);
    if (held_) {
      host::TaskWait waiting;  // the holder may be in an engine exchange
      free_.wait(l, [&] { return !held_; });
    }
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

// Configuration the program sets once; tests replace parts of it in-process
// (a manifest and voice folder that name their fake engine). The release
// program never changes it. Times come from the application's clock.
struct Config {
  std::string manifest = embedded_manifest();
  // Default: the resource folder's "voice" folder.
  std::optional<std::filesystem::path> voice_folder;
  // Called each time the session task starts waiting for its next tick.
  std::function<void()> session_parked;
};

struct State {
  State() = default;
  explicit State(Config c) : config(std::move(c)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  Config config;

  Guarded<std::optional<std::string>> workspace;
  Guarded<std::optional<Scope>> scope;
  Guarded<std::optional<std::string>> ticket;
  // The last ticket answer whole (null when none): a settings save sizes the
  // connect request a reconnect would send with it.
  Guarded<Json> ticket_answer;
  Guarded<std::optional<EngineChild>> engine;
  // The current engine's process again, so that ending the radio can kill an
  // engine whose `engine` lock is held by a worker blocked in a write. Locked
  // after `engine` when both are held.
  Guarded<std::shared_ptr<platform::ChildProcess>> engine_process;
  Guarded<Json> engine_state;
  Guarded<std::map<std::string, ReplyChannelPtr>> pending;
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> engine_generation{0};
  OperationLock operation_lock;
  Guarded<std::optional<Uuid>> private_net;
  std::atomic<bool> managed_media_unavailable{false};

  // Saves of the audio settings file, one at a time.
  std::mutex settings_save;

  struct ReaderThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Guarded<std::vector<ReaderThread>> readers;
};

// Held operation lock, released on scope exit.
class OperationGuard {
 public:
  explicit OperationGuard(State& state) : lock_(state.operation_lock) { lock_.lock(); }
  ~OperationGuard() { lock_.unlock(); }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

 private:
  OperationLock& lock_;
};

// The slug of the workspace whose radio is joined (none when its lock is
// unusable).
std::optional<std::string> current_radio_workspace(State& state);
// The member `name` of an engine or service answer; null when it has none or
// is not an object.
Json member_or_null(const Json& object, const char* name);
// The engine state's "sessionId" text, if any.
std::optional<std::string> engine_session_id(const Json& engine_state);
// Stores what a ticket answer means: the managed-media flag, the effective
// scope (the service's when it reads and is valid, else the requested one) and
// the ticket text.
void apply_ticket(State& state, const Json& answer, const Scope& requested);

// Ends the radio of `slug` (nothing when another workspace holds the radio).
void disconnect_voice(host::App& app, const std::string& slug);

}  // namespace kv3::voice
