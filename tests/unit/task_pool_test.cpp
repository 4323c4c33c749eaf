// The command-task pool with two threads at work: waits for a person, a
// dialog or the browser hold none of them, so other commands still answer.
#include <future>

#include "auth_broker/sign_in.hpp"
#include "fake_clipboard.hpp"
#include "game_companion/state.hpp"
#include "lib/blocking.hpp"
#include "shell/command_table.hpp"
#include "sign_in_fixture.hpp"

namespace kv3 {
namespace {

using host::fake::RecordingResponder;

const std::string kAuthorize = "https://www.ulmix.app/api/auth/weq/authorize";

// Pool threads change the broker, opener and dialog state while the test thread looks at it, so
// the helpers read it under its lock or through with(), and the tests poll them with run_until.
class TaskPoolTest : public test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    app.manage(std::make_shared<game_companion::State>(clock, std::make_shared<testing::FakeClipboard>()));
    // Two threads are few enough that two waiting sign-ins would use up the pool if each wait kept
    // its thread.
    app.use_task_pool(2);
  }

  // Returns without waiting for the answer, so callers poll the responder's sends. The label must
  // name an open window that has a URL, as both are dereferenced here.
  std::shared_ptr<RecordingResponder> invoke(const std::string& command, const std::string& label, Json args = {}) {
    auto responder = std::make_shared<RecordingResponder>();
    host::InvokeRequest request;
    request.command = command;
    // Null arguments go out as an empty object.
    request.args = args.is_null() ? Json::object() : std::move(args);
    request.window_label = label;
    request.page_url = *app.window(label)->url();
    EXPECT_TRUE(lib::handle_invoke(app, request, responder));
    return responder;
  }
  bool sign_in_open(const std::string& slug) {
    return broker().open_requests.with([&](auto& open) { return open.count(slug) != 0; });
  }
  size_t browser_opened() {
    std::lock_guard lock(app.opener_.mutex);
    return app.opener_.opened.size();
  }
  size_t dialogs_open() {
    std::lock_guard lock(app.dialogs_.mutex);
    return app.dialogs_.held.size();
  }
};

TEST_F(TaskPoolTest, CommandsAnswerWhileSignInsAndADialogWait) {
  open_workspace("qdr-corp");
  open_workspace("alpha");
  // While hold is set, a dialog's callback stays in held until the test calls it.
  app.dialogs_.hold = true;

  // Two sign-ins wait in the browser: as many as the pool has threads.
  auth_broker::zadider_sign_in_task(app, "qdr-corp", "workspace-qdr-corp", kAuthorize + "?org=qdr-corp");
  auth_broker::zadider_sign_in_task(app, "alpha", "workspace-alpha", kAuthorize + "?org=alpha");
  // Both browser openings must be seen first, or the commands below might run before the sign-ins
  // are waiting.
  ASSERT_TRUE(app.run_until([&] { return browser_opened() == 2; }));
  // ... and a save dialog waits for the user.
  auto save = invoke("save_workspace_file", "workspace-alpha", {{"name", "notes.txt"}, {"content", "hello"}});
  ASSERT_TRUE(app.run_until([&] { return dialogs_open() == 1; }));

  struct Case {
    const char* command;
    const char* label;
  };
  // The cancel comes last because it ends one of the two waits. The earlier commands must be
  // answered while both sign-ins are still open.
  for (const Case& c : {Case{"voice_status", "workspace-qdr-corp"}, Case{"radio_location_status", "workspace-alpha"},
                        Case{"cancel_zadider_sign_in", "workspace-qdr-corp"}}) {
    SCOPED_TRACE(c.command);
    auto answer = invoke(c.command, c.label);
    EXPECT_TRUE(app.run_until([&] { return answer->sends == 1; }));
    // These three checks show that the answer did not come from a wait having ended and freed a
    // thread.
    EXPECT_TRUE(sign_in_open("alpha"));
    EXPECT_EQ(dialogs_open(), 1u);
    EXPECT_FALSE(save->replied());
  }
  EXPECT_FALSE(sign_in_open("qdr-corp")) << "the cancel withdrew its sign-in";

  // Every wait ends before the fixture goes.
  broker().open_requests.with([](auto& open) { open.clear(); });
  // The callbacks are swapped out under the lock and called after it is released, so none of them
  // runs with the dialog mutex held.
  std::vector<host::Dialogs::PathCallback> held;
  {
    std::lock_guard lock(app.dialogs_.mutex);
    held.swap(app.dialogs_.held);
  }
  // No path stands for a dismissed dialog, and the save command then answers false.
  for (auto& done : held) done(std::nullopt);
  EXPECT_TRUE(app.run_until([&] { return save->sends == 1; }));
  EXPECT_EQ(save->value, Json(false)) << "cancelled";
}

TEST_F(TaskPoolTest, FiftyWaitingTasksDoNotStopAFiftyFirst) {
  std::promise<void> release;
  // A shared future lets all fifty tasks wait on one release, each through its own copy.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::promise<void> done;
  auto finished = done.get_future();
  for (int i = 0; i < 50; ++i)
    app.tasks().spawn([&, released] {
      ++waiting;
      (void)lib::await_blocking<bool>(app, [released]() -> Result<bool> {
        released.wait();
        return true;
      }, "interrupted");
      --waiting;
    });
  // Spawned behind fifty waits on two threads, this task can run only if a waiting task gives its
  // thread back.
  app.tasks().spawn([&] { done.set_value(); });
  // Thirty seconds is just the upper limit. EXPECT rather than ASSERT lets a failed test still
  // reach the release below.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Nothing has been released yet, so a count of 50 means all the tasks are waiting at the same
  // time.
  EXPECT_TRUE(app.run_until([&] { return waiting.load() == 50; }));
  release.set_value();
  // The tasks hold waiting by reference, so the test stays until the last one has counted itself
  // out.
  EXPECT_TRUE(app.run_until([&] { return waiting.load() == 0; }));
}

}  // namespace
}  // namespace kv3
