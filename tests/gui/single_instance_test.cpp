// The single-instance facility on its own: hand-over, stale sockets and the
// release a restart relies on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "gui_harness.hpp"
#include "host/single_instance.hpp"

namespace host {
namespace {

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  void post(std::function<void()> work) { work(); }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
};

void serve(SingleInstance& instance, Inbox& inbox) {
  instance.serve(
      [&inbox](std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(inbox.mutex);
        inbox.got.emplace_back(std::move(args), std::move(cwd));
        inbox.changed.notify_all();
      },
      [](std::function<void()> work) { work(); });
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { kv3::testing::GuiHarness::make_user_folders(); }
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsAndFolderOver) {
  SingleInstance first("space.qdrcorp.kv3.test");
  ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(first, inbox);
  SingleInstance second("space.qdrcorp.kv3.test");
  auto r = second.acquire({"kv3", "pellacrest-kv3://case/x", "caf\xC3\xA9"}, "/home/pilot");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].first, (std::vector<std::string>{"kv3", "pellacrest-kv3://case/x", "caf\xC3\xA9"}));
  EXPECT_EQ(inbox.got[0].second, "/home/pilot");
}

TEST_F(SingleInstanceTest, AfterReleaseTheSuccessorBecomesTheRunningInstance) {
  SingleInstance dying("space.qdrcorp.kv3.test");
  ASSERT_EQ(*dying.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(dying, inbox);
  dying.release();  // what a restart does before it starts the successor
  SingleInstance successor("space.qdrcorp.kv3.test");
  EXPECT_EQ(*successor.acquire({"kv3"}, "/"), true);
  EXPECT_TRUE(inbox.got.empty());
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsTakenOver) {
  const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/space.qdrcorp.kv3.test.instance";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, nobody listens
  SingleInstance next("space.qdrcorp.kv3.test");
  EXPECT_EQ(*next.acquire({"kv3"}, "/"), true);
}

TEST_F(SingleInstanceTest, AMessageThatIsNotAHandOverIsDropped) {
  SingleInstance first("space.qdrcorp.kv3.test");
  ASSERT_EQ(*first.acquire({"kv3"}, "/"), true);
  Inbox inbox;
  serve(first, inbox);
  const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/space.qdrcorp.kv3.test.instance";
  for (const char* junk : {"not json\n", "{\"args\": [1], \"cwd\": \"/\"}\n", "{\"args\": []}\n"}) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_GT(write(fd, junk, strlen(junk)), 0);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0) << junk;  // closed without an answer
    close(fd);
  }
  SingleInstance second("space.qdrcorp.kv3.test");
  EXPECT_EQ(*second.acquire({"kv3", "x"}, "/"), false);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
}

}  // namespace
}  // namespace host
