/*
 * Checks that main-thread work queued by a task completes once the test pumps, and that a close
 * can be refused while a destroy cannot.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace host::fake {

TEST(FakeHost, CallOnMainFromATaskRunsWhenTheTestPumps) {
  FakeApp app;
  int answer = 0;
  // The task writes answer only after call_on_main hands it the 42, so run_until has to keep
  // pumping until then.
  app.tasks().spawn([&] { answer = app.call_on_main([] { return 42; }); });
  ASSERT_TRUE(app.run_until([&] { return answer == 42; }));
  EXPECT_TRUE(app.settle());
}

TEST(FakeHost, CloseCanBePreventedAndDestroyRemovesTheWindow) {
  FakeApp app;
  auto built = app.build_window({.label = "workspace-a", .url = "https://x/"});
  ASSERT_TRUE(built);
  EXPECT_FALSE(app.build_window({.label = "workspace-a"}));
  auto w = app.window("workspace-a");
  w->on_event([](const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) *e.prevent_close = true;
  });
  ASSERT_TRUE(w->close());
  EXPECT_TRUE(w->prevented_last_close());
  EXPECT_NE(app.get_window("workspace-a"), nullptr);
  ASSERT_TRUE(w->destroy());
  EXPECT_EQ(app.get_window("workspace-a"), nullptr);
  // The handle w outlives the window's removal, but operations through it fail.
  EXPECT_FALSE(w->show());
}

}  // namespace host::fake
