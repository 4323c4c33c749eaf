// Opening and closing the Private Radio sheet on the fake host: the question
// first, one opening at a time, the checks after the answer, the window's
// settings and where it goes.
#include <gtest/gtest.h>

#include <future>

#include "radio_fixture.hpp"
#include "radio_view/sheet.hpp"
#include "radio_view/state.hpp"
#include "rendering/state.hpp"
#include "shell/command_table.hpp"
#include "voice/commands.hpp"

namespace kv3::radio_view {
namespace {

using namespace std::chrono_literals;

const std::string kSheet = "kv3-private-sheet-workspace-alpha";

// Each test starts with alpha signed in and its radio connected, since opening the sheet requires
// both a workspace and a live connection.
class PrivateRadioWindow : public test::RadioFixture {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<State>());
    app.manage(std::make_shared<rendering::State>());
    open_workspace("alpha");
    save_sign_in("alpha");
    join();
  }
  // Waits for the engine state to report the connection, so that an opening right after it is not
  // refused as unconnected.
  void join() {
    ASSERT_TRUE(voice::voice_join_body(app, call("workspace-alpha", "voice_join"), {}));
    ASSERT_TRUE(app.run_until([&] {
      return state().engine_state.with([](Json& s) { return s.is_object() && s.value("connected", false); });
    }));
  }
  host::fake::FakeDialogs& dialogs() { return app.dialogs_; }
  // As a task: off the fake's main thread, which the test pumps meanwhile.
  Result<lib::Reply> open(const std::string& label = "workspace-alpha") {
    // The label is captured by value, so the task has its own copy on its own thread.
    auto f = std::async(std::launch::async, [this, label] { return open_now(label); });
    // Polls with a zero wait between pumps. Calling get() at once would block the very thread the
    // opening needs pumped, and neither side would finish.
    EXPECT_TRUE(app.run_until([&] { return f.wait_for(0s) == std::future_status::ready; }));
    return f.get();
  }
  // Runs the command on the calling thread; open() and open_held() both start it inside a task.
  Result<lib::Reply> open_now(const std::string& label) {
    return lib::run_named_command(app, "open_private_radio", call(label, "open_private_radio"));
  }
  // An opening that waits in its question until the test answers.
  std::future<Result<lib::Reply>> open_held(const std::string& label = "workspace-alpha") {
    // Set before the task starts, so the question cannot be answered before the test is ready.
    dialogs().hold_confirms = true;
    const size_t shown = dialogs().held_confirm_count();
    auto f = std::async(std::launch::async, [this, label] { return open_now(label); });
    // Returns once one more question is waiting than before. At that point the opening has passed
    // its first checks and the test may change things under it.
    EXPECT_TRUE(app.run_until([&] { return dialogs().held_confirm_count() == shown + 1; }));
    return f;
  }
  // Answers the held question, then pumps until the command is done. get() uses up the future, so
  // the caller has to assign a new opening before answering again.
  Result<lib::Reply> answer(std::future<Result<lib::Reply>>& opening, bool ok) {
    dialogs().answer_confirm(ok);
    EXPECT_TRUE(app.run_until([&] { return opening.wait_for(0s) == std::future_status::ready; }));
    return opening.get();
  }
};

TEST_F(PrivateRadioWindow, OkOpensTheSheetOwnedByItsOpener) {
  dialogs().confirm_answers = {true};
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, lib::Reply(nullptr));
  ASSERT_EQ(dialogs().confirms_shown.size(), 1u);
  EXPECT_EQ(dialogs().confirms_shown[0].title, "Private Radio");
  EXPECT_EQ(dialogs().confirms_shown[0].text, "Open the Private Radio controls for this workspace?");
  EXPECT_EQ(dialogs().confirms_shown[0].parent_label, "workspace-alpha");

  // The workspace window was built first, so the last spec is the sheet's.
  const host::WindowSpec& spec = app.built_specs.back();
  EXPECT_EQ(spec.label, kSheet);
  EXPECT_EQ(spec.url, "kv3://localhost/private-radio.html");
  EXPECT_EQ(spec.title, "Private Radio \u00b7 KV-3");
  EXPECT_EQ(spec.owner_label, "workspace-alpha");
  EXPECT_EQ(spec.inner_size, (host::LogicalSize{580, 690}));
  EXPECT_EQ(spec.min_inner_size, (host::LogicalSize{340, 360}));
  EXPECT_FALSE(spec.maximizable);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_EQ(spec.background, (host::Rgba{17, 28, 35, 255}));
  // The sheet keeps its web data in a folder named after the workspace, and the folder must
  // already exist on disk.
  EXPECT_EQ(spec.data_directory, local.path() / "private-radio-webviews" / "alpha");
  EXPECT_TRUE(std::filesystem::is_directory(*spec.data_directory));
  // The navigation rule admits the sheet's own page and refuses both another page of the same host
  // and an outside site.
  EXPECT_TRUE(spec.on_navigation("kv3://localhost/private-radio.html"));
  EXPECT_FALSE(spec.on_navigation("kv3://localhost/index.html"));
  EXPECT_FALSE(spec.on_navigation("https://www.ulmix.app/"));
  auto sheet = app.window(kSheet);
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->menu_removed());
  // The order matters: the menu is removed before the window is shown, and the focus comes last.
  EXPECT_EQ(sheet->operations, (std::vector<std::string>{"remove_menu", "show", "set_focus"}));

  // Open already: shown and focused, no question.
  ASSERT_TRUE(open());
  EXPECT_EQ(dialogs().confirms_shown.size(), 1u);
  // The three operations from the first opening plus another show and set_focus; the menu is not
  // removed again.
  EXPECT_EQ(sheet->operations.size(), 5u);

  // Closed by its page; the opener gets the focus.
  auto opener = app.window("workspace-alpha");
  // Cleared so that what remains afterwards comes from closing the sheet alone.
  opener->operations.clear();
  EXPECT_EQ(*lib::run_named_command(app, "close_private_radio", call(kSheet, "close_private_radio")), lib::Reply(nullptr));
  ASSERT_TRUE(app.run_until([&] { return app.window(kSheet) == nullptr; }));
  EXPECT_EQ(opener->operations, (std::vector<std::string>{"set_focus"}));
}

TEST_F(PrivateRadioWindow, OneOpeningAtATime) {
  open_workspace("beta");
  auto first = open_held();
  // The second attempt must be refused without a question. Questions are still being held, so one
  // asked here would leave open() waiting for an answer.
  EXPECT_EQ(open().error(), "Private Radio is already opening.");
  // The check of the radio comes first: beta is not its workspace.
  EXPECT_EQ(open("workspace-beta").error(), "Private Radio belongs to the workspace connected to KV-3.");

  // Declining is not an error: the command succeeds with null and no window is built.
  auto cancelled = answer(first, false);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, lib::Reply(nullptr));
  EXPECT_EQ(app.window(kSheet), nullptr);
  // Released: the next opening asks again.
  dialogs().hold_confirms = false;
  dialogs().confirm_answers = {false};
  ASSERT_TRUE(open());
  // One question from the held opening and one from this; the two refused attempts in between
  // asked none.
  EXPECT_EQ(dialogs().confirms_shown.size(), 2u);
}

TEST_F(PrivateRadioWindow, WhatChangedDuringTheQuestionWins) {
  // The page moved to another workspace meanwhile.
  auto opening = open_held();
  // The caller passed the workspace check before the question, so the refusal shows that the check
  // is made again after the answer.
  app.window("workspace-alpha")->set_url(config::service_origin() + "/org/beta/kv-3");
  EXPECT_EQ(answer(opening, true).error(), "Workspace required");

  // The radio left meanwhile.
  app.window("workspace-alpha")->set_url(config::service_origin() + "/org/alpha/kv-3");
  // The previous opening ended with an error but still gave up its claim, otherwise this one would
  // be refused as already opening.
  opening = open_held();
  ASSERT_TRUE(voice::voice_leave_body(app, call("workspace-alpha")));
  EXPECT_EQ(answer(opening, true).error(), "Connect to KV-3 before opening Private Radio.");

  // The opener closed meanwhile.
  join();
  opening = open_held();
  // The answer then arrives with no window left to own the sheet. An OK must not bring up a sheet
  // without its opener.
  app.remove_window("workspace-alpha");
  EXPECT_FALSE(answer(opening, true));
  EXPECT_EQ(app.window(kSheet), nullptr);
  EXPECT_EQ(app.built_specs.size(), 1u);  // the workspace window only
}

TEST_F(PrivateRadioWindow, ASheetThatCannotShowIsClosedAgain) {
  // The sheet gets built, but its show fails. It must then be closed, or a hidden window would
  // stay behind under the sheet's label.
  app.fail_on_new_windows = {"show"};
  dialogs().confirm_answers = {true};
  EXPECT_EQ(open().error(), "Private Radio could not be opened.");
  // Closing may take some pumping, so the test accepts a window that is gone or one already marked
  // destroyed.
  EXPECT_TRUE(app.run_until([&] { return app.window(kSheet) == nullptr || app.window(kSheet)->destroyed(); }));
}

TEST_F(PrivateRadioWindow, CloseOnlyFromASheet) {
  // The workspace window may open the sheet but not close it through this command; the caller must
  // be a sheet.
  EXPECT_EQ(lib::run_named_command(app, "close_private_radio", call("workspace-alpha", "close_private_radio")).error(),
            "Open Private Radio from the KV-3 console.");
}

TEST(SheetPlacement, FitsTheOpenersMonitor) {
  // At scale 1.5 the 1280 by 720 pixels are about 853 by 480 logical units. The height of 690 does
  // not fit and shrinks to 424, leaving 28 above and below. The width stays 580 and is centred on
  // the opener: 640 / 1.5 minus half of 580.
  const host::Monitor wide{.name = "a", .position = {0, 0}, .size = {1280, 720}, .scale = 1.5};
  auto p = sheet_placement(wide, host::PhysicalPosition{0, 0}, host::PhysicalSize{1280, 720});
  EXPECT_EQ(p.size, (host::LogicalSize{580, 424}));
  ASSERT_TRUE(p.position);
  EXPECT_DOUBLE_EQ(p.position->x, (640 / 1.5) - 290);
  EXPECT_DOUBLE_EQ(p.position->y, 28);

  // The monitor is narrower than the minimum width, so the width stays at 340. Centring would put
  // the left edge at 1150 - 170 = 980, off the monitor, so it is moved to the monitor's edge at
  // 1000.
  const host::Monitor narrow{.name = "b", .position = {1000, 0}, .size = {300, 800}, .scale = 1.0};
  p = sheet_placement(narrow, host::PhysicalPosition{1000, 0}, host::PhysicalSize{300, 800});
  EXPECT_EQ(p.size.width, 340);
  EXPECT_DOUBLE_EQ(p.position->x, 1000);

  // Without a monitor there is nothing to fit to: the full size is kept and no position is given,
  // whatever the opener's bounds.
  p = sheet_placement(std::nullopt, host::PhysicalPosition{0, 0}, host::PhysicalSize{10, 10});
  EXPECT_EQ(p.size, (host::LogicalSize{580, 690}));
  EXPECT_FALSE(p.position);
}

}  // namespace
}  // namespace kv3::radio_view
