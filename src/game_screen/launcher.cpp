#include "game_screen/launcher.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "config/product.hpp"
#include "game_context/text.hpp"
#include "platform/child_process.hpp"

namespace kv3::game_screen {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 100ms;
constexpr char kReaderName[] = "kv3-screen-reader";

// What the output thread gathered: at most one byte more than the limit,
// then it stops reading (the reader then fails to write and ends).
struct Output {
  std::mutex mutex;
  std::string bytes;
  bool failed = false;
  std::atomic<bool> done{false};
};

void read_output(platform::UniqueFd fd, std::shared_ptr<Output> output, std::shared_ptr<Clock> clock) {
  std::string bytes;
  bool failed = false;
  char buffer[65536];
  while (bytes.size() <= kMaxReaderOutput) {
    const size_t room = kMaxReaderOutput + 1 - bytes.size();
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  fd.reset();
  {
    std::lock_guard lock(output->mutex);
    output->bytes = std::move(bytes);
    output->failed = failed;
  }
  output->done = true;
  clock->notify();
}

Result<Json> parse_output(const Output& output) {
  if (output.failed) return fail("Screen reading unavailable.");
  if (output.bytes.size() > kMaxReaderOutput) return fail("Screen result exceeded its limit.");
  const std::string text = game_context::decode_utf8_lossy(output.bytes);
  auto line = first_json_line(text);
  if (!line) return fail("The screen reader could not read this screen.");
  StrictJsonOptions options;
  options.refuse_repeated_keys = false;  // the later member wins
  auto value = parse_json_strict(*line, options);
  if (!value) return fail("Screen result unreadable.");
  return std::move(*value);
}

}  // namespace

void RunningReaders::add(std::shared_ptr<platform::ChildProcess> reader) {
  std::lock_guard lock(mutex_);
  if (ended_) reader->kill();
  readers_.push_back(std::move(reader));
}

void RunningReaders::remove(const platform::ChildProcess* reader) {
  std::lock_guard lock(mutex_);
  std::erase_if(readers_, [&](const auto& listed) { return listed.get() == reader; });
}

void RunningReaders::end_with_program() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto& reader : readers_) reader->kill();
}

std::filesystem::path installed_reader() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto installed = exe.parent_path().parent_path() / "lib" / std::string(config::kIdentifier) / kReaderName;
  if (std::filesystem::exists(installed, ec)) return installed;
  return exe.parent_path() / kReaderName;
}

std::optional<std::string_view> first_json_line(std::string_view text) {
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (game_context::trim_unicode(line).starts_with('{')) return line;
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return std::nullopt;
}

Result<Json> run_screen_reader(const ReaderRun& run) {
  platform::SpawnOptions spawn;
  spawn.program = run.program;
  spawn.args = {run.mode};
  spawn.pipe_stdin = false;
  // What the reader starts is stopped with it.
  spawn.own_process_group = true;
  // One recognition thread: faster here, and the reader takes less from the game.
  spawn.environment = {{"OMP_THREAD_LIMIT", "1"}};
  if (run.image_path) spawn.environment.emplace_back("ULMIX_SCREEN_IMAGE", run.image_path->string());
  auto started = platform::ChildProcess::spawn(spawn);
  if (!started) return fail("The local screen reader could not start.");
  auto child = std::move(*started);
  // Listed until it has been waited for (kill() does nothing after that).
  struct Listed {
    RunningReaders* readers;
    const platform::ChildProcess* child;
    ~Listed() {
      if (readers) readers->remove(child);
    }
  } listed{run.running.get(), child.get()};
  if (run.running) run.running->add(child);

  auto stdout_fd = child->take_stdout();
  if (!stdout_fd.valid()) {
    child->kill();
    child->wait();
    return fail("Screen reader unavailable.");
  }
  const auto stop = [&child](std::string message) -> Result<Json> {
    child->kill();
    child->wait();
    return fail(std::move(message));
  };
  auto output = std::make_shared<Output>();
  try {
    std::thread reading(read_output, std::move(stdout_fd), output, run.clock);
    // Named by its starter: the name is there before the thread first runs.
    pthread_setname_np(reading.native_handle(), "kv3-reader-out");
    reading.detach();
  } catch (const std::system_error&) {
    return stop("Screen reader unavailable.");
  }

  const auto deadline = run.clock->now() + std::chrono::seconds(run.timeout_seconds);
  while (true) {
    const auto state = child->liveness();
    if (state == platform::ChildProcess::Liveness::Unknown) return stop("Screen reader interrupted.");
    const bool exited = state == platform::ChildProcess::Liveness::Exited;
    if (exited && output->done.load()) {
      child->wait();
      std::lock_guard lock(output->mutex);
      return parse_output(*output);
    }
    // Also a reader that has ended while something it started holds its
    // output: the group goes with it, so the output closes and its thread ends.
    if (run.clock->now() > deadline) return stop("Screen reading timed out. No result was used.");
    run.clock->wait_until(run.clock->now() + kPoll, [&] { return exited && output->done.load(); });
  }
}

}  // namespace kv3::game_screen
