// The screen reader launcher against fake readers (small shell scripts): the
// output line it picks, its limits, the time limit and the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "child_processes.hpp"
#include "game_fixture.hpp"
#include "game_screen/launcher.hpp"
#include "game_screen/state.hpp"
#include "watched_clock.hpp"

namespace kv3::game_screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReaderLauncher : public ::testing::Test {
 protected:
  // A fake reader that runs `body` as a shell script.
  fs::path reader(const std::string& body) {
    const fs::path script = dir.path() / ("reader" + std::to_string(scripts++) + ".sh");
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // A fake reader that prints `bytes` as they are and exits with `code`.
  fs::path printing(const std::string& bytes, int code = 0) {
    const fs::path out = dir.path() / ("out" + std::to_string(scripts));
    testing::write_file(out, bytes);
    return reader("cat '" + out.string() + "'; exit " + std::to_string(code));
  }

  // The process id a reader writes to `file`, once the line is complete.
  static pid_t pid_in(const fs::path& file) {
    std::string pid;
    while (pid.empty() || pid.back() != '\n') {
      std::ifstream in(file);
      pid.assign(std::istreambuf_iterator<char>(in), {});
      if (pid.empty() || pid.back() != '\n') std::this_thread::sleep_for(5ms);
    }
    return static_cast<pid_t>(std::stoi(pid));
  }
  // Moves the clock in the launcher's steps of 100 ms up to `at`, each once
  // the launcher waits again after it has seen the last move.
  void advance_to(std::chrono::milliseconds at) {
    while (clock->now().time_since_epoch() < at) {
      ASSERT_TRUE(clock->wait_for_waiters(1));
      clock->advance(100ms);
      ASSERT_TRUE(clock->wait_until_seen());
    }
  }
  // The launcher has seen the clock's last move and waits again: it went on.
  bool waits_again() { return clock->wait_for_waiters(1); }

  // The launcher's output threads still running in this process.
  static int output_threads() { return test::threads_named("kv3-reader-out"); }

  // A run on the manual clock, in the background.
  std::future<Result<Json>> start(const fs::path& program, unsigned timeout_seconds) {
    ReaderRun run{program, "watch-mining", std::nullopt, timeout_seconds, clock};
    return std::async(std::launch::async, [run] { return run_screen_reader(run); });
  }
  // A run on the real clock, whose polls follow the reader's own pace.
  Result<Json> run(const fs::path& program, std::optional<fs::path> image = std::nullopt) {
    return run_screen_reader({program, "watch-mining", std::move(image), 12, system_clock()});
  }

  testing::TempDir dir;
  std::shared_ptr<test::WatchedClock> clock = std::make_shared<test::WatchedClock>();
  int scripts = 0;
};

TEST_F(ReaderLauncher, TheFirstJsonLineOfTheOutput) {
  const std::string padded = "{\"a\":1}" + std::string(kMaxReaderOutput - 8, ' ') + "\n";
  ASSERT_EQ(padded.size(), kMaxReaderOutput);
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
    Result<Json> expected;
  } cases[] = {
      {"plain line", "{\"mode\":\"watch-mining\"}\n", 0, Json{{"mode", "watch-mining"}}},
      {"a banner, then JSON", "Reader 1.0 starting\r\n{\"a\":1}\r\n", 0, Json{{"a", 1}}},
      {"spaces before the object", "   {\"a\":2}   \n", 0, Json{{"a", 2}}},
      {"two JSON lines", "{\"a\":3}\n{\"a\":4}\n", 0, Json{{"a", 3}}},
      {"no line feed at the end", "{\"a\":5}", 0, Json{{"a", 5}}},
      {"a failure exit code", "{\"a\":6}\n", 3, Json{{"a", 6}}},
      {"exactly the limit", padded, 0, Json{{"a", 1}}},
      {"one byte over the limit", padded + " ", 0, fail("Screen result exceeded its limit.")},
      {"nothing", "", 0, fail("The screen reader could not read this screen.")},
      {"no line begins with {", "warning: [x]\n  \n", 0, fail("The screen reader could not read this screen.")},
      {"not JSON", "{oops\n", 0, fail("Screen result unreadable.")},
      {"bytes that are not UTF-8 outside the line", "\xFF\xFE noise\n{\"a\":7}\n", 0, Json{{"a", 7}}},
      {"bytes that are not UTF-8 in a string", "{\"text\":\"A\xFF" "B\"}\n", 0, Json{{"text", "A\xEF\xBF\xBD" "B"}}},
  };
  for (const auto& c : cases) {
    auto got = run(printing(c.output, c.exit_code));
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.name << ": " << (got.ok() ? got->dump() : got.error());
    if (got.ok())
      EXPECT_EQ(*got, *c.expected) << c.name;
    else
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
  }
}

TEST_F(ReaderLauncher, ModeArgumentAndEnvironment) {
  // An inherited entry of the image's name, in another letter case, is replaced.
  ::setenv("ulmix_screen_image", "/inherited.png", 1);
  ::setenv("OMP_THREAD_LIMIT", "8", 1);
  auto got = run(reader("printf '{\"mode\":\"%s\",\"env\":\"%s\"}\\n' \"$1\" "
                        "\"$(env | grep -i -e ulmix_screen_image -e omp_thread_limit | sort | tr '\\n' ' ')\""),
                 "/picked/shot.png");
  ::unsetenv("ulmix_screen_image");
  ::unsetenv("OMP_THREAD_LIMIT");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["mode"], "watch-mining");
  EXPECT_EQ((*got)["env"], "OMP_THREAD_LIMIT=1 ULMIX_SCREEN_IMAGE=/picked/shot.png ");

  auto missing = run(dir.path() / "no-such-reader");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The local screen reader could not start.");
}

// The time limit: a reader still running at the first check after it is
// killed and reaped; reaching the limit exactly is not yet too late.
TEST_F(ReaderLauncher, TimeLimit) {
  const fs::path fifo = dir.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path pid_file = dir.path() / "pid";
  const fs::path program =
      reader("echo $$ > '" + pid_file.string() + "'; read x < '" + fifo.string() + "'; echo '{\"late\":true}'");
  const auto reader_pid = [&] { return pid_in(pid_file); };

  {
    auto pending = start(program, 1);
    const pid_t pid = reader_pid();
    advance_to(1000ms);
    EXPECT_TRUE(waits_again()) << "the limit itself is not too late";
    advance_to(1100ms);
    auto got = pending.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Screen reading timed out. No result was used.");
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped, no zombie left";
    EXPECT_EQ(errno, ESRCH);
  }

  std::filesystem::remove(pid_file);
  clock = std::make_shared<test::WatchedClock>();
  auto pending = start(program, 1);
  const pid_t pid = reader_pid();
  advance_to(1000ms);
  // The launcher waits at the limit, its reader still running; once the
  // reader has ended and its output closed, the next check takes its line.
  ASSERT_TRUE(waits_again());
  {
    std::ofstream(fifo) << "go\n";
  }
  while (!test::process_ended(pid) || output_threads() > 0) std::this_thread::sleep_for(1ms);
  clock->advance(100ms);
  auto got = pending.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Json{{"late", true}}));
}

// The program's end kills a reading still running, one-shot or watching,
// with what its reader started, and a reader that starts after it: none
// runs on after a quit, and each reading ends well before its time limit.
TEST_F(ReaderLauncher, TheProgramsEndStopsTheReadersStillRunning) {
  State reading;
  WatchState watching;
  const fs::path pid_file = dir.path() / "pid", child_file = dir.path() / "child";
  const fs::path program =
      reader("sleep 60 & echo $! > '" + child_file.string() + "'; echo $$ > '" + pid_file.string() + "'; wait");
  const auto start_in = [&](const std::shared_ptr<RunningReaders>& running) {
    ReaderRun run{program, "watch-mining", std::nullopt, 60, system_clock(), running};
    return std::async(std::launch::async, [run] { return run_screen_reader(run); });
  };
  for (const auto& running : {reading.readers, watching.readers}) {
    SCOPED_TRACE(running == reading.readers ? "a one-shot reading" : "screen watching");
    fs::remove(pid_file), fs::remove(child_file);
    auto pending = start_in(running);
    const pid_t child = pid_in(child_file), pid = pid_in(pid_file);
    if (running == watching.readers) end_readers_with_program(reading, watching);
    else running->end_with_program();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the reader ran on";
    EXPECT_FALSE(pending.get().ok());
    EXPECT_TRUE(test::process_ended(pid));
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !test::process_ended(child) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(test::process_ended(child)) << "what the reader started";
  }
  auto late = start_in(reading.readers);
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready) << "a reader started after the end ran on";
  EXPECT_FALSE(late.get().ok());
}

// A reader that ends but leaves what it started holding its output: the
// limit still holds, and the whole group goes with the reader.
TEST_F(ReaderLauncher, OutputHeldAfterTheReaderEndsStopsAtTheLimit) {
  const fs::path pid_file = dir.path() / "pid";
  const fs::path reader_file = dir.path() / "reader-pid";
  auto pending = start(reader("sleep 30 & echo $! > '" + pid_file.string() + "'; echo '{\"a\":1}'; echo $$ > '" +
                              reader_file.string() + "'"),
                       1);
  const pid_t held_by = pid_in(pid_file);
  // The reader has ended (it stays a zombie until the launcher reaps it)
  // before the clock moves, so every check sees it ended.
  const pid_t reader_pid = pid_in(reader_file);
  while (!test::process_ended(reader_pid)) std::this_thread::sleep_for(1ms);
  advance_to(1000ms);
  EXPECT_TRUE(waits_again()) << "the limit itself is not too late";
  advance_to(1100ms);
  auto got = pending.get();
  ASSERT_FALSE(got.ok()) << got->dump();
  EXPECT_EQ(got.error(), "Screen reading timed out. No result was used.");

  // The reader's child is killed (its new parent may not have reaped it yet),
  // so the output closes and the output thread ends.
  const auto child_ended = [&] { return test::process_ended(held_by); };
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (!child_ended() || output_threads() > 0) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(child_ended());
  EXPECT_EQ(output_threads(), 0);
}

TEST(ReaderLauncherLines, FirstJsonLine) {
  EXPECT_EQ(first_json_line("a\n \t{x\r\n{y"), " \t{x");
  EXPECT_EQ(first_json_line("\xC2\xA0{nbsp}\n"), "\xC2\xA0{nbsp}") << "Unicode white space is trimmed";
  EXPECT_FALSE(first_json_line("a\n\n b{\n"));
}

}  // namespace
}  // namespace kv3::game_screen
