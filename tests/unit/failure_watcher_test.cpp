/*
 * Crashes fake web views and checks what the failure watcher leaves behind: the label in the app
 * state's failed_labels, a host event, and a list of operations on the controls window. A crash
 * reaches the handler through the callback attached to a window, or a test calls the handler
 * directly. Each test builds its own fixture, so labels recorded in one don't show in another.
 */
#include <gtest/gtest.h>

#include "shell/failure_watcher.hpp"
#include "shell/window_builder.hpp"
#include "windows_fixture.hpp"

namespace kv3::lib {
namespace {

using host::ProcessFailureKind;
using test::WindowsFixture;

std::set<std::string> failed(host::App& app) { return app.state<HostState>().failed_labels.snapshot(); }

TEST(FailureWatcher, AFailedWebViewIsRecordedReportedAndControlsShown) {
  WindowsFixture f;
  auto& app = *f.app;
  ASSERT_TRUE(build_workspace_window(app, "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/kv-3"));
  // Building the window may have left events and operations; with both lists emptied, the counts
  // below cover the two crashes alone.
  app.host_events.clear();
  f.controls()->operations.clear();

  auto window = app.window("workspace-qdr-corp");
  window->crash(ProcessFailureKind::RenderProcessExited);
  window->crash(ProcessFailureKind::RenderProcessUnresponsive);

  // Two failures of one window leave one label, since the record is a set, yet each failure sends
  // its own event.
  EXPECT_EQ(failed(app), std::set<std::string>{"workspace-qdr-corp"});
  ASSERT_EQ(app.host_events.size(), 2u);
  EXPECT_EQ(app.host_events[0].event, kWorkspaceFailedEvent);
  EXPECT_EQ(app.host_events[0].text, R"({"label":"workspace-qdr-corp","kind":1})");
  EXPECT_EQ(app.host_events[1].payload["kind"], 2);
  // Never focused: below the window whose page ended, where it stands for a
  // page that stopped answering (still there, with no Retry to keep in sight).
  EXPECT_EQ(f.controls()->operations,
            (std::vector<std::string>{"emit", "show_below:workspace-qdr-corp", "emit", "show"}));
}

// Below what it stands below: `controls` itself, or a window already gone.
TEST(FailureWatcher, ControlsIsShownPlainlyWhenNoOtherWindowFailed) {
  WindowsFixture f;
  auto& app = *f.app;
  f.controls()->operations.clear();
  // Called directly because no window named workspace-gone exists that could crash.
  on_webview_process_failed(app, "controls", ProcessFailureKind::RenderProcessExited);
  on_webview_process_failed(app, "workspace-gone", ProcessFailureKind::RenderProcessExited);
  EXPECT_EQ(f.controls()->operations, (std::vector<std::string>{"emit", "show", "emit", "show"}));
}

TEST(FailureWatcher, TheLabelIsRecordedEvenWhenControlsCannotBeReached) {
  WindowsFixture f;
  auto& app = *f.app;
  // With both operations failing, the recorded label is the only result left to check.
  f.controls()->fail_operation("emit");
  f.controls()->fail_operation("show");
  ASSERT_TRUE(watch_webview_failures(app, *f.controls(), "controls"));
  f.controls()->crash(ProcessFailureKind::BrowserProcessExited);
  EXPECT_EQ(failed(app), std::set<std::string>{"controls"});
}

TEST(FailureWatcher, AttachFailureIsReported) {
  WindowsFixture f;
  f.controls()->fail_operation("on_process_failure");
  EXPECT_FALSE(watch_webview_failures(*f.app, *f.controls(), "controls"));
}

}  // namespace
}  // namespace kv3::lib
