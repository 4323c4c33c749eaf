/*
 * Runs the radio engine as a child process and exchanges JSON lines with it. A request starts the
 * engine if none is running, registers a reply channel under a fresh id, writes one line and
 * waits; a reader thread for that engine matches the answers by id and passes other messages on as
 * events. `generation` marks the radio session and `engine_generation` the engine process, and
 * whoever finds its number outdated gives up. The engine lock covers starting, stopping and
 * writing, while `engine_process` holds a second reference so that a kill need not wait for that
 * lock.
 */
#include "voice/engine.hpp"

#include <unistd.h>

#include <cerrno>

#include "kv3/base/crypto.hpp"
#include "kv3/base/files.hpp"
#include "kv3/base/json_strict.hpp"
#include "kv3/base/uuid.hpp"
#include "voice/events.hpp"

namespace kv3::voice {
namespace {

constexpr const char* kNoEngine = "This desktop build does not include the radio engine.";
constexpr const char* kUnavailable = "Radio unavailable";
constexpr const char* kCancelled = "Radio request cancelled.";
constexpr const char* kMissing = "The radio engine or transport is missing. Reinstall ULMIX Zadider.";
constexpr const char* kUnverified = "The radio engine or transport could not be verified. Reinstall ULMIX Zadider.";
constexpr const char* kEngineStopped = "The radio engine stopped.";
constexpr size_t kReadBuffer = 8192;
// An engine line is read as a JSON parser reads it (a repeated member: the
// later one wins), with a depth bound that keeps copies of the value from
// running out of stack; a deeper line counts as not JSON.
const StrictJsonOptions kEngineLineJson{.max_depth = 512, .refuse_repeated_keys = false};

// Above any engine file; a larger one cannot be the one the manifest names.
constexpr uint64_t kMaxEngineFileBytes = uint64_t(1) << 30;

// Checks every engine file against its manifest digest, in order; the first
// failing file decides.
Status verify_engine_files(const Json& manifest, const std::filesystem::path& folder) {
  // The type is tested first because value() throws on anything but an object; the digest lookups
  // below depend on this check too.
  auto platform = manifest.is_object() ? manifest.value("platform", Json()) : Json();
  if (!platform.is_string() || platform.get<std::string>() != kLinuxPlatform)
    return fail("The radio platform could not be verified.");
  for (const auto& file : engine_files(folder)) {
    auto read = read_file_limited(file.path, kMaxEngineFileBytes);
    // A file that is too large exists but cannot match, so it counts as unverified; other read
    // failures count as missing.
    if (!read.ok()) return fail(read.failure->kind == ReadError::TooLarge ? kUnverified : kMissing);
    auto expected = manifest.value(file.manifest_member, Json());
    // A manifest without a digest for the file fails here as well. The digests are compared as
    // text, so letter case matters.
    if (!expected.is_string() || expected.get<std::string>() != sha256_hex(*read.bytes)) return fail(kUnverified);
  }
  return {};
}

void remove_pending(State& st, const std::string& id) {
  auto pending = st.pending.lock();
  if (!pending.poisoned()) pending->erase(id);
}

// Joins only threads that have set their flag as their last act. The caller holds the engine lock,
// which a running reader may need in order to finish, so waiting for such a one here could
// deadlock.
void forget_finished_readers(State& st) {
  auto readers = st.readers.lock();
  for (auto it = readers->begin(); it != readers->end();) {
    if (it->done->load()) {
      it->thread.join();
      it = readers->erase(it);
    } else {
      ++it;
    }
  }
}

// Starts a new engine into the (locked) slot.
Status start_engine(host::App& app, State& st, std::optional<EngineChild>& slot, const Json& manifest) {
  // The slot may still hold an engine that has exited; this waits for it and clears the slot.
  stop_radio_engine_child(slot);
  auto folder = voice_folder(app, st);
  if (folder.empty()) return fail(kUnavailable);
  if (auto s = verify_engine_files(manifest, folder); !s) return s;

  auto spawned = platform::ChildProcess::spawn({.program = folder / kEngineFile, .args = {"--stdio"}});
  if (!spawned) return fail("The radio engine could not start.");
  auto process = *spawned;
  auto out = process->take_stdout();
  // fetch_add returns the old value, so a counter at 4 becomes 5 and this engine is number 5. A
  // reader started as number 4 is outdated from here on.
  uint64_t number = st.engine_generation.fetch_add(1) + 1;
  slot = EngineChild{process, number};
  st.engine_process.with([&](auto& p) { p = process; });

  forget_finished_readers(st);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The descriptor crosses into the thread as a plain number and gets an owner again there. `app`
  // is held by reference, so it must outlive the thread.
  std::thread reader([&app, process, fd = out.release(), number, done] {
    radio_engine_reader(app, process, platform::UniqueFd(fd), number);
    done->store(true);
  });
  st.readers.with([&](auto& list) { list.push_back({std::move(reader), done}); });
  return {};
}

// Line also covers a last line without a newline; End means that nothing was left.
enum class LineStatus { Line, End, TooLong };

// Reads one line through the reader's buffer: bytes up to and including the
// first newline, at most one byte more than the limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kReadBuffer) {}

  // If one read brings "a\nb\n", the first call returns "a\n" and the second takes "b\n" from the
  // buffer without reading again.
  LineStatus next(std::string& line) {
    line.clear();
    for (;;) {
      while (start_ < end_) {
        char c = buffer_[start_++];
        line.push_back(c);
        // The newline counts towards the limit.
        if (line.size() > kMaxEngineLineBytes) return LineStatus::TooLong;
        if (c == '\n') return LineStatus::Line;
      }
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error is treated like the end of output. Text already collected is handed out
      // first, and the next call then reads again.
      if (n <= 0) return line.empty() ? LineStatus::End : LineStatus::Line;
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
};

// The stored state is updated before the waiting request is answered, so a caller that wakes up
// finds the state that came with its reply. A private reply goes to its request alone and is not
// dispatched as an event.
void handle_engine_message(host::App& app, State& st, const Json& message) {
  bool is_object = message.is_object();
  bool is_private = is_object && message.value("privateReply", Json()) == Json(true);
  if (is_object) {
    auto kind = message.find("kind");
    if (kind != message.end() && kind->is_string() && kind->get_ref<const std::string&>() == "levels") {
      auto state = st.engine_state.lock();
      // Levels only amend a state that is already an object; without one they are not stored.
      if (!state.poisoned() && state->is_object()) {
        (*state)["inputPeak"] = message.value("inputPeak", Json());
        (*state)["outputPeak"] = message.value("outputPeak", Json());
      }
    }
    if (auto it = message.find("state"); it != message.end()) {
      auto state = st.engine_state.lock();
      if (!state.poisoned()) *state = *it;
    }
    if (auto it = message.find("requestId"); it != message.end() && it->is_string()) {
      ReplyChannelPtr waiting;
      {
        auto pending = st.pending.lock();
        if (!pending.poisoned()) {
          auto entry = pending->find(it->get<std::string>());
          if (entry != pending->end()) {
            // Taken out under the lock and answered after it is released. As the entry is gone, a
            // second message with the same id finds nobody waiting.
            waiting = entry->second;
            pending->erase(entry);
          }
        }
      }
      if (waiting) {
        bool error = message.value("kind", Json()) == Json("error");
        waiting->answer(error ? Reply(fail(engine_error_text(message))) : Reply(message));
      }
    }
  }
  if (!is_private) dispatch_voice_event(app, message);
}

}  // namespace

void answer_all_pending(State& st, const std::string& text) {
  auto pending = st.pending.lock();
  if (pending.poisoned()) return;
  for (auto& [id, channel] : *pending) channel->answer(fail(text));
  pending->clear();
}

void kill_current_engine(State& st) {
  // Works on a copy of the reference and does not touch the engine lock, so it can free a worker
  // blocked in a write.
  if (auto process = st.engine_process.snapshot()) process->kill();
}

std::filesystem::path voice_folder(host::App& app, const State& state) {
  if (state.config.voice_folder) return *state.config.voice_folder;
  const auto& resources = app.paths().resources;
  if (resources.empty()) return {};
  return resources / "voice";
}

// The two capacity codes are looked at first, private reply or not. The engine's own wording is
// passed on only for private replies; others get a general text.
std::string engine_error_text(const Json& reply) {
  auto code = reply.value("code", Json());
  if (code == Json("organization-full")) return "voice-organization-full";
  if (code == Json("relay-full")) return "voice-relay-full";
  if (reply.value("privateReply", Json()) == Json(true)) {
    auto error = reply.value("error", Json());
    return error.is_string() ? error.get<std::string>() : "Private radio is unavailable.";
  }
  return "The radio could not complete this request.";
}

void stop_radio_engine_child(std::optional<EngineChild>& child) {
  if (!child) return;
  // The slot is emptied before the process is stopped. The kill must come before the wait, which
  // could otherwise last as long as the engine cares to run.
  auto process = std::move(child->process);
  child.reset();
  if (!process) return;
  process->kill();
  process->wait();
  process->close_stdin();
}

Result<std::string> engine_request_text(Json request, const std::string& request_id) {
  if (!request.is_object()) return fail("Invalid radio request");
  // Replaces an id the request may already carry, since replies are matched by this one.
  request["requestId"] = request_id;
  std::string text;
  try {
    // Without indentation dump writes a single line and escapes newlines inside strings, as a
    // protocol with one message per line needs. It throws on invalid UTF-8.
    text = request.dump();
  } catch (const Json::exception&) {
    return fail("Invalid radio request");
  }
  if (text.size() > kMaxRequestBytes) return fail("Radio request too large");
  return text;
}

Reply radio_engine_worker(host::App& app, Json request, std::optional<uint64_t> expected_generation) {
  auto& st = app.state<State>();
  auto manifest = parse_manifest(st.config.manifest);
  if (!engine_included(manifest)) return fail(kNoEngine);
  {
    auto slot = st.engine.lock();
    if (slot.poisoned()) return fail(kUnavailable);
    // Tested before the engine is started, so that a cancelled request does not bring up a new
    // one.
    if (expected_generation && st.generation.load() != *expected_generation) return fail(kCancelled);
    bool runs = false;
    if (*slot) {
      switch ((*slot)->process->liveness()) {
        case platform::ChildProcess::Liveness::Running:
          runs = true;
          break;
        case platform::ChildProcess::Liveness::Exited:
          break;
        // If it is unclear whether the engine lives, neither writing to it nor starting a second
        // one beside it would be right.
        case platform::ChildProcess::Liveness::Unknown:
          return fail(kUnavailable);
      }
    }
    if (!runs)
      if (auto s = start_engine(app, st, *slot, manifest); !s) return s.failure();
  }

  std::string id = new_uuid();
  auto text = engine_request_text(std::move(request), id);
  if (!text) return text.failure();

  // Registered before the line is written: the reader could receive the answer before the write
  // returns and would find no one to give it to.
  auto channel = std::make_shared<ReplyChannel>(app.clock());
  {
    auto pending = st.pending.lock();
    if (pending.poisoned()) return fail(kUnavailable);
    (*pending)[id] = channel;
  }
  {
    auto slot = st.engine.lock();
    if (slot.poisoned()) {
      remove_pending(st, id);
      return fail(kUnavailable);
    }
    // The lock was free since the first check, so a disconnect may have come in between; the
    // generation and the slot are both looked at again.
    if (expected_generation && st.generation.load() != *expected_generation) {
      remove_pending(st, id);
      return fail(kCancelled);
    }
    if (!*slot) {
      remove_pending(st, id);
      return fail(kUnavailable);
    }
    auto& process = *(*slot)->process;
    // Text and newline are written under one hold of the engine lock, so lines of different
    // requests cannot mix.
    if (!process.write_stdin(*text) || !process.write_stdin("\n")) {
      auto pending = st.pending.lock();
      if (pending.poisoned()) return fail(kUnavailable);
      pending->erase(id);
      return fail("Radio connection unavailable");
    }
  }
  // Waits without the engine lock, so other requests can be written meanwhile.
  auto reply = channel->await_until(channel->now() + kReplyWait);
  {
    auto pending = st.pending.lock();
    if (pending.poisoned()) return fail(kUnavailable);
    // Does nothing if the reader has already taken the entry; after a timeout it makes a late
    // answer find no channel.
    pending->erase(id);
  }
  if (!reply) return fail("The radio is not responding.");
  return std::move(*reply);
}

// Turns an exception from the worker into an ordinary failure, so callers have one kind of error
// to handle.
Reply run_engine_exchange(host::App& app, std::optional<uint64_t> expected_generation, Json request) {
  try {
    return radio_engine_worker(app, std::move(request), expected_generation);
  } catch (...) {
    return fail(kUnavailable);
  }
}

void radio_engine_reader(host::App& app, std::shared_ptr<platform::ChildProcess> process, platform::UniqueFd out,
                         uint64_t number) {
  auto& st = app.state<State>();
  auto current = [&] { return st.engine_generation.load() == number; };
  LineReader reader(out.get());
  std::string line;
  for (;;) {
    // Asked both before and after the read, because the read can block while this engine is being
    // replaced.
    if (!current()) return;
    auto status = reader.next(line);
    // An overlong line ends the loop just as the end of output does.
    if (status != LineStatus::Line) break;
    if (!current()) return;
    if (line.back() == '\n') line.pop_back();
    auto message = parse_json_strict(line, kEngineLineJson);
    if (!message) break;
    handle_engine_message(app, st, *message);
  }
  // An outdated reader leaves quietly: whoever raised the number does the clearing up, and a newer
  // engine's state must not be touched.
  if (!current()) return;

  // Whatever ended the output (the engine exited, closed its output, or wrote
  // something other than a protocol line), this engine can no longer answer.
  // Stop it and empty its slot before the waiting requests fail, so that the
  // next request starts a fresh engine instead of writing to one that only
  // looks alive. Killed before the lock: a worker blocked writing to an engine
  // that reads nothing holds it.
  process->kill();
  {
    auto state = st.engine_state.lock();
    if (!state.poisoned()) *state = nullptr;
  }
  {
    auto slot = st.engine.lock();
    // The slot may have been refilled while this thread waited for the lock, so the engine is
    // stopped only if it is still this very process.
    if (!slot.poisoned() && current() && *slot && (*slot)->process == process) {
      stop_radio_engine_child(*slot);
      st.engine_process.with([&](auto& p) {
        if (p == process) p.reset();
      });
    }
    // Under the engine lock: a request of a newer engine is never among them.
    if (current()) answer_all_pending(st, kEngineStopped);
  }
  if (current()) dispatch_voice_event(app, Json{{"kind", "disconnected"}});
}

void shut_down_engine(State& st) {
  // Raised first, so that the reader takes the end of output as an intended stop and sends no
  // "disconnected" event.
  st.engine_generation.fetch_add(1);
  kill_current_engine(st);
  {
    auto slot = st.engine.lock();
    stop_radio_engine_child(*slot);
  }
  st.engine_process.with([](auto& p) { p.reset(); });
  std::vector<State::ReaderThread> readers;
  // The list is moved out and joined without its lock. The engine lock has been released by now
  // too, since a reader may need it before it can end.
  st.readers.with([&](auto& list) { readers.swap(list); });
  for (auto& r : readers) r.thread.join();
}

// Kills without waiting or joining, so unlike shut_down_engine it leaves the slot and the reader
// threads as they are.
void end_engine_with_program(State& st) {
  st.engine_generation.fetch_add(1);
  kill_current_engine(st);
}

}  // namespace kv3::voice
