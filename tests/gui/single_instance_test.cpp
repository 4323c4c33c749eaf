// The single-instance facility on its own: hand-over, stale sockets, the
// release a restart relies on, a start while the instance ends, a start
// told to wait or to come back later, when a start came, clients that are not
// a hand-over, a stuck running instance and the private folder of the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "file_limits.hpp"
#include "gui_harness.hpp"
#include "host/single_instance.hpp"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// A moment as a later start tells it: nanoseconds of the steady clock.
int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  std::vector<Clock::time_point> came;  // HandOver::came of each
  void post(std::function<void()> work) { work(); }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
};

const char* const kId = "space.qdrcorp.kv3.test";

std::string runtime_socket() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + kId + ".instance"; }

void serve(SingleInstance& instance, Inbox& inbox) {
  instance.serve(
      [&inbox](HandOver hand) {
        std::lock_guard lock(inbox.mutex);
        inbox.got.emplace_back(hand.args, hand.cwd);
        inbox.came.push_back(hand.came);
        inbox.changed.notify_all();
        hand.take();
      },
      [](std::function<void()> work) { work(); });
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { kv3::testing::GuiHarness::make_user_folders(); }
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsAndFolderOver) {
  SingleInstance first(kId);
  ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(first, inbox);
  SingleInstance second(kId);
  auto r = second.acquire({"kv3", "pellacrest-kv3://case/x", "caf\xC3\xA9"}, "/home/pilot");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].first, (std::vector<std::string>{"kv3", "pellacrest-kv3://case/x", "caf\xC3\xA9"}));
  EXPECT_EQ(inbox.got[0].second, "/home/pilot");
}

TEST_F(SingleInstanceTest, AfterReleaseTheSuccessorBecomesTheRunningInstance) {
  SingleInstance dying(kId);
  ASSERT_EQ(*dying.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(dying, inbox);
  dying.release();  // what a restart does before it starts the successor
  SingleInstance successor(kId);
  EXPECT_EQ(*successor.acquire({"kv3"}, "/"), true);
  EXPECT_TRUE(inbox.got.empty());
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsTakenOver) {
  const std::string path = runtime_socket();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, nobody listens
  SingleInstance next(kId);
  EXPECT_EQ(*next.acquire({"kv3"}, "/"), true);
}

// A start that comes while the running instance ends, and that the ending
// instance turns away ("ending") or never answers (it read the hand-over, but
// its loop ended before the hand-over was delivered): it waits for the
// instance to let go of the name and becomes the running instance itself.
TEST_F(SingleInstanceTest, AStartWhileTheInstanceEndsBecomesTheRunningInstance) {
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "turned away" : "never delivered");
    SingleInstance ending(kId);
    ASSERT_EQ(*ending.acquire({"kv3"}, "/"), true);
    std::mutex mutex;
    std::condition_variable changed;
    int posted = 0;
    std::vector<std::function<void()>> undelivered;
    ending.serve([](HandOver hand) { hand.turn_away(); },
                 [&](std::function<void()> work) {
                   if (delivered) work();
                   else undelivered.push_back(std::move(work));
                   std::lock_guard lock(mutex);
                   ++posted;
                   changed.notify_all();
                 });
    auto later = std::async(std::launch::async, [] { return SingleInstance(kId).acquire({"kv3", "x"}, "/"); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return posted > 0; }));
    }
    ending.release();
    undelivered.clear();  // what the ended loop never ran goes with the process
    ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto became = later.get();
    ASSERT_TRUE(became) << became.error();
    EXPECT_TRUE(*became);
  }
}

// A running instance that cannot answer yet tells a later start to wait, again
// and again: the later start waits past its own limit for as long as it is
// told (up to its longest wait), lets another start hand over meanwhile, and
// ends as the answer says. Told to wait past its longest wait, it stops with
// a message.
TEST_F(SingleInstanceTest, AStartToldToWaitWaitsPastItsLimitAndLetsAnotherHandOver) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    InstanceLimits limits;
    bool answers;  // the running instance takes both once they waited three times their limit
  };
  const Case cases[] = {
      {"taken after three limits", {.hand_over = 1s, .told_to_wait = 60s}, true},
      {"told to wait past its longest wait", {.hand_over = 1s, .told_to_wait = 2s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SingleInstance first(kId);
    ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HandOver> waiting;
    first.serve(
        [&](HandOver hand) {
          hand.ask_to_wait();
          std::lock_guard lock(mutex);
          waiting.push_back(std::move(hand));
          changed.notify_all();
        },
        [](std::function<void()> work) { work(); });
    std::atomic<int> told{0};
    auto later = [&](const char* arg) {
      return std::async(std::launch::async, [&, arg] {
        return SingleInstance(kId, c.limits).acquire({"kv3", arg}, "/", [&] { ++told; });
      });
    };
    auto one = later("one");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return waiting.size() == 1; }));
    }
    auto two = later("two");  // the first start waits without the lock
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return waiting.size() == 2; }));
    }
    EXPECT_EQ(waiting[0].args.at(1), "one");
    // Told again every 100 ms, as the program does well within the limit.
    const auto until = std::chrono::steady_clock::now() + 3 * c.limits.hand_over;
    while (!c.answers || std::chrono::steady_clock::now() < until) {
      for (auto& hand : waiting) hand.ask_to_wait();
      if (one.wait_for(100ms) == std::future_status::ready && two.wait_for(0s) == std::future_status::ready) break;
    }
    if (c.answers)
      for (auto& hand : waiting) hand.take();
    for (auto* start : {&one, &two}) {
      ASSERT_EQ(start->wait_for(60s), std::future_status::ready);
      auto handed = start->get();
      if (c.answers) {
        ASSERT_TRUE(handed) << handed.error();
        EXPECT_FALSE(*handed);
      } else {
        ASSERT_FALSE(handed);
        EXPECT_EQ(handed.error(),
                  "single instance: the running program kept this start waiting for its pages' answer too long; start "
                  "again");
      }
    }
    EXPECT_EQ(told, 2);
  }
}

// A client of the instance socket, as any program of the user could be one.
int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  timeval generous{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous);
  return fd;
}

bool send_text(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sent before it closed the connection ("" when nothing).
std::string answer_then_close(int fd) {
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_FALSE(n < 0 && errno == EAGAIN) << "the connection was still open after a minute";
  return got;
}

// Clients that are not a hand-over, each as it behaves on the socket: while
// they are connected a later start hands over within half the time a client
// is given for its message (so none of them holds it), and each is closed
// without an answer (a slow one before its message is done). Only when every
// place is taken does a later start wait, for the first places to free.
TEST_F(SingleInstanceTest, ClientsThatAreNotAHandOverHoldNobodyAndAreClosedUnanswered) {
  using std::chrono::milliseconds;
  static constexpr milliseconds message(600);
  SingleInstance first(kId, {.message = message});
  ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(first, inbox);
  struct Case {
    const char* what;
    int clients;
    std::string sent;  // written at once
    bool drip;         // then one byte every 100 ms, 12.5 s in all
    milliseconds hand_over = message / 2;
  };
  const Case cases[] = {
      {"silent", 1, "", false},
      {"drip", 1, "{\"args\":", true},
      {"not JSON", 1, "not json\n", false},
      {"an argument not text", 1, "{\"args\": [1], \"cwd\": \"/\"}\n", false},
      {"no folder", 1, "{\"args\": []}\n", false},
      {"a start time not a number", 1, "{\"args\": [], \"cwd\": \"/\", \"began\": \"5\"}\n", false},
      {"longer than any hand-over", 1, std::string((1 << 20) + 10, 'x'), false},
      {"more silent clients than are served at once", 40, "", false, message * 5},
  };
  for (const auto& c : cases) {
    std::vector<int> fds;
    for (int i = 0; i < c.clients; ++i) fds.push_back(connect_to(runtime_socket()));
    for (int fd : fds) send_text(fd, c.sent);
    std::atomic<bool> dripped_all{false};
    std::thread drip;
    if (c.drip)
      drip = std::thread([&, fd = fds[0]] {
        for (int i = 0; i < 125; ++i) {
          std::this_thread::sleep_for(milliseconds(100));
          if (!send_text(fd, " ")) return;
        }
        dripped_all = true;
      });

    SingleInstance later(kId, {.hand_over = c.hand_over});
    auto handed = later.acquire({"kv3", c.what}, "/");
    ASSERT_TRUE(handed) << c.what << ": " << handed.error();
    EXPECT_FALSE(*handed) << c.what;
    ASSERT_TRUE(inbox.wait_for(1)) << c.what;
    EXPECT_EQ(inbox.got.back().first.at(1), c.what);
    inbox.got.clear();

    for (int fd : fds) EXPECT_EQ(answer_then_close(fd), "") << c.what;
    if (drip.joinable()) drip.join();
    for (int fd : fds) close(fd);
    EXPECT_FALSE(dripped_all) << "the drip was served to its end";
  }
}

// A running instance that holds as many starts as it keeps sends the surplus
// away to come back later: such a start waits (and says so once), comes back
// after its pace rather than at once, each time with its whole limit again
// (the pace is longer than the limit here), keeps the moment it began, and
// ends as the answer says.
TEST_F(SingleInstanceTest, AStartSentAwayComesBackAfterItsPaceKeepingWhenItBegan) {
  using namespace std::chrono_literals;
  SingleInstance first(kId);
  ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
  struct Try {
    Clock::time_point arrived, came;
  };
  std::mutex mutex;
  std::vector<Try> tries;
  first.serve(
      [&](HandOver hand) {
        std::lock_guard lock(mutex);
        tries.push_back({Clock::now(), hand.came});
        if (tries.size() < 3) hand.ask_to_come_back();
        else hand.take();
      },
      [](std::function<void()> work) { work(); });
  const InstanceLimits limits{.hand_over = 1s, .come_back = 1500ms};
  SingleInstance later(kId, limits);
  int told = 0;
  const auto began = Clock::now();
  auto handed = later.acquire({"kv3", "x"}, "/", [&] { ++told; });
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed);
  EXPECT_EQ(told, 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(ns(tries[0].came), ns(began));
  EXPECT_LE(ns(tries[0].came), ns(tries[0].arrived));
  for (size_t i = 1; i < tries.size(); ++i) {
    EXPECT_EQ(ns(tries[i].came), ns(tries[0].came)) << "try " << i;
    EXPECT_GE(tries[i].arrived - tries[i - 1].arrived, limits.come_back) << "try " << i;
  }
}

// When a start came, as the running instance has it: when the start says it
// began, but never later than its hand-over arrived. One that says a time to
// come, or says none (a start of an older version), counts as coming when its
// hand-over arrived.
TEST_F(SingleInstanceTest, AStartCameWhenItBeganButNeverAfterItsHandOverArrived) {
  SingleInstance first(kId);
  ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(first, inbox);
  const int64_t now = ns(Clock::now()), second = 1'000'000'000;
  struct Case {
    const char* what;
    std::string began;           // the field as the message carries it, if at all
    std::optional<int64_t> came;  // none: when the hand-over arrived
  };
  const Case cases[] = {
      {"began five seconds ago", ",\"began\":" + std::to_string(now - 5 * second), now - 5 * second},
      {"began before the clock's start", ",\"began\":-7", -7},
      {"says no time", "", std::nullopt},
      {"says an hour to come", ",\"began\":" + std::to_string(now + 3600 * second), std::nullopt},
      {"says a time past every signed one", ",\"began\":18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = Clock::now();
    int fd = connect_to(runtime_socket());
    ASSERT_TRUE(send_text(fd, "{\"args\":[\"kv3\"],\"cwd\":\"/\"" + c.began + "}\n"));
    EXPECT_EQ(answer_then_close(fd), "ok\n");
    close(fd);
    ASSERT_TRUE(inbox.wait_for(1));
    const Clock::time_point came = inbox.came.back();
    if (c.came) {
      EXPECT_EQ(ns(came), *c.came);
    } else {
      EXPECT_GE(ns(came), ns(sent));
      EXPECT_LE(ns(came), ns(Clock::now()));
    }
    inbox.got.clear();
    inbox.came.clear();
  }
}

// A running instance that is stuck: its socket listens but nothing accepts.
// Two later starts at once each stop with a message instead of waiting on the
// connection, the answer or the other's lock.
TEST_F(SingleInstanceTest, StartsBeforeAStuckInstanceFailClearlyInsteadOfWaiting) {
  struct Case {
    const char* what;
    int backlog;
    bool fill_queue;
  };
  for (const Case& c : {Case{"never answers", 16, false}, Case{"listen queue full", 0, true}}) {
    unlink(runtime_socket().c_str());
    int stuck = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", runtime_socket().c_str());
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(stuck, c.backlog), 0);
    std::vector<int> queued;
    while (c.fill_queue) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      queued.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        break;
      }
    }

    auto start = [] {
      SingleInstance later(kId, {.hand_over = std::chrono::milliseconds(500)});
      return later.acquire({"kv3"}, "/");
    };
    auto one = std::async(std::launch::async, start), two = std::async(std::launch::async, start);
    for (auto* f : {&one, &two}) {
      ASSERT_EQ(f->wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what << ": a start hangs";
      auto r = f->get();
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().ends_with("close it and start again") || r.error().ends_with("start again later"))
          << c.what << ": " << r.error();
    }
    for (int fd : queued) close(fd);
    close(stuck);
  }
}

// Out of files, the listener cannot take a waiting start in: it stops
// listening a while instead of trying again at once (an hour's pause: one
// failed accept until it is released), and takes the start in once it listens
// again with files free.
TEST_F(SingleInstanceTest, OutOfFilesTheListenerPausesAndTakesTheStartInAfter) {
  using namespace std::chrono_literals;
  const auto until = [](const std::function<bool()>& done) {
    for (const auto deadline = Clock::now() + 60s; !done(); std::this_thread::sleep_for(1ms))
      if (Clock::now() >= deadline) return false;
    return true;
  };
  for (const auto pause : {std::chrono::milliseconds(1h), std::chrono::milliseconds(50)}) {
    SingleInstance first(kId, {.listen_again = pause});
    ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
    Inbox inbox;
    serve(first, inbox);
    kv3::testing::DesktopFileLimit limit;
    ASSERT_TRUE(limit.lowered());
    std::optional<kv3::testing::AllFilesTaken> files(std::in_place);
    files->give_one_back();
    const int start = connect_to(runtime_socket());  // the last file: the listener has none to take it in
    ASSERT_GE(start, 0);
    ASSERT_TRUE(send_text(start, "{\"args\": [\"kv3\", \"out of files\"], \"cwd\": \"/\"}\n"));
    ASSERT_TRUE(until([&] { return first.failed_accepts() >= 1; })) << "the listener took the start in";
    if (pause > 1min) {
      first.release();
      EXPECT_EQ(first.failed_accepts(), 1u) << "the listener spins";
      close(start);
      continue;
    }
    files.reset();
    EXPECT_EQ(answer_then_close(start), "ok\n");
    close(start);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got.back().first.at(1), "out of files");
  }
}

// Without a private $XDG_RUNTIME_DIR, or where the socket's path would not fit
// there, the socket goes in a folder the program makes for the user, 0700, in
// the temporary folder (/tmp when $TMPDIR is too long as well); a folder there
// that is not private (a link, open to others, another user's), or a path
// that fits nowhere, stops the start with a message.
TEST_F(SingleInstanceTest, WithoutAPrivateRuntimeFolderTheSocketGoesInAPrivateFolderOfItsOwn) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(std::getenv("XDG_RUNTIME_DIR")).parent_path();
  const std::string own_name = std::string(kId) + "-" + std::to_string(getuid());
  const fs::path tmp = root / "tmp", long_tmp = root / std::string(90, 't');
  const fs::path open_folder = root / "open", long_runtime = root / "run" / std::string(80, 'r');
  for (const auto& folder : {tmp, long_tmp, open_folder, long_runtime}) fs::create_directories(folder);
  fs::permissions(open_folder, fs::perms::all);
  fs::permissions(long_runtime, fs::perms::owner_all);
  fs::create_symlink(root / "run", root / "link");

  struct Placed {
    const char* what;
    fs::path runtime;  // empty: unset
    fs::path tmpdir;
    fs::path own;  // where the socket's folder must be
  };
  const Placed placed[] = {
      {"no runtime folder", {}, tmp, tmp / own_name},
      {"a runtime folder open to others", open_folder, tmp, tmp / own_name},
      {"a runtime folder that is a link", root / "link", tmp, tmp / own_name},
      {"a runtime folder too long for a socket", long_runtime, tmp, tmp / own_name},
      {"a temporary folder too long as well", long_runtime, long_tmp, fs::path("/tmp") / own_name},
  };
  for (const auto& p : placed) {
    fs::remove_all(p.own);
    if (p.runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", p.runtime.c_str(), 1);
    setenv("TMPDIR", p.tmpdir.c_str(), 1);
    SingleInstance first(kId);
    auto primary = first.acquire({"kv3"}, "/");
    ASSERT_TRUE(primary && *primary) << p.what << ": " << (primary ? "" : primary.error());
    EXPECT_EQ(fs::symlink_status(p.own).permissions() & fs::perms::all, fs::perms::owner_all) << p.what;
    EXPECT_TRUE(fs::is_socket(p.own / (std::string(kId) + ".instance"))) << p.what;
    Inbox inbox;
    serve(first, inbox);
    SingleInstance second(kId);
    auto handed = second.acquire({"kv3", "x"}, "/");
    ASSERT_TRUE(handed) << p.what << ": " << handed.error();
    EXPECT_FALSE(*handed) << p.what;
    EXPECT_TRUE(inbox.wait_for(1)) << p.what;
    first.release();
    fs::remove_all(p.own);
  }

  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.c_str(), 1);
  const fs::path own = tmp / own_name;
  const std::string not_private = "single instance: the folder " + own.string() +
                                  " is not private to this user (a link, another owner or open to others); remove it "
                                  "and start again";
  const std::string long_id(100, 'i');
  struct Refused {
    const char* what;
    std::function<bool()> make;  // false when this user cannot make it
    std::string id;
    std::string error;
  };
  const Refused refused[] = {
      {"a link to a private folder", [&] { return fs::create_directory_symlink(root / "run", own), true; }, kId,
       not_private},
      {"open to others",
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         return true;
       },
       kId, not_private},
      {"another user's",
       [&] {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all);
         return geteuid() == 0 && chown(own.c_str(), 65534, 65534) == 0;  // only root gives a folder away
       },
       kId, not_private},
      {"a name too long for any socket path", [] { return true; }, long_id,
       "single instance: the socket path is too long: /tmp/" + long_id + "-" + std::to_string(getuid()) + "/" +
           long_id + ".instance"},
  };
  for (const auto& r : refused) {
    fs::remove_all(own);
    if (!r.make()) continue;
    SingleInstance start(r.id);
    auto got = start.acquire({"kv3"}, "/");
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error(), r.error) << r.what;
  }
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / (long_id + "-" + std::to_string(getuid()))));
  fs::remove_all(own);
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace host
