#pragma once
// The real GTK/WebKitGTK backend, built in-process once per GUI test binary
// (GTK initialises once per process). Per-user folders point into a fresh
// temporary folder, so tests never touch the user's data or a running program.
//
// GUI tests run on loaded machines (CI, other builds, scripts/stress-gui.sh);
// to hold there, every GUI test keeps these rules:
// - It establishes the state it checks: it hides a window it expects hidden
//   (hide()), loads the page it needs (show_page()), starts listening before
//   it acts. It never relies on what an earlier test in the process left.
// - It waits on conditions (run_until, wait_loaded, a service's requests),
//   never for a fixed time. A check that something did not happen first waits
//   for a marker that must come after it (a later event on the same path, a
//   later key on the same display), then checks.
// - Limits are generous (two minutes): they only cost time when the test
//   fails anyway, and a web process on a loaded machine may take a minute.
// - Under load WebKit may report a slow web process as unresponsive; the
//   program then shows `controls` and emits "ulmix:workspace-failed" with the
//   unresponsive kind. A check that `controls` stayed hidden uses
//   controls_hidden_since(), which accepts that case and no other.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/gtk.hpp"
#include "platform/child_process.hpp"

namespace kv3::testing {

// An event the program emitted to a window, whether or not its page listened.
struct EmittedEvent {
  std::string label;
  std::string event;
  host::Json payload;
};

class GuiHarness {
 public:
  // Builds the application from `builder` and `config` on first use, as
  // started with the command line `args` (program path first).
  static GuiHarness& build(host::Builder builder, host::HostConfig config,
                           std::vector<std::string> args = {"kv3-gui-test"}) {
    // Never destroyed, as the program never tears its app down: a page may
    // still have a command task running when the last test ends, and that
    // task answers through the app.
    static GuiHarness* harness = nullptr;
    if (!harness) harness = new GuiHarness(std::move(builder), std::move(config), std::move(args));
    return *harness;
  }
  // A fresh folder for the per-user folders, in the folder tests/gui/with-x.sh
  // makes for the test program and removes when it ends however it ends
  // ($KV3_GUI_HOMES), else in the temporary folder. Listed in the suite's log
  // ($KV3_GUI_FOLDER_LOG) that the suite checks at its end.
  static std::filesystem::path make_user_folders() {
    const char* homes = std::getenv("KV3_GUI_HOMES");
    const std::filesystem::path parent =
        homes && homes[0] == '/' ? std::filesystem::path(homes) : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "kv3-gui-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      ADD_FAILURE() << "no user folders could be made in " << parent;
      std::abort();
    }
    const std::filesystem::path root = pattern;
    if (const char* log = std::getenv("KV3_GUI_FOLDER_LOG")) {
      std::ofstream(log, std::ios::app) << root.string() + "\n" << std::flush;
    }
    for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    // A second run of the program (a child test process) may be given the
    // first run's data folder.
    const char* shared_data = std::getenv("KV3_TEST_DATA_HOME");
    setenv("XDG_DATA_HOME", shared_data ? shared_data : (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    return root;
  }

  host::App& app() { return application_->app(); }
  host::gtk::GtkApplication& gtk() { return *gtk_; }

  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return gtk_->run_until(pred, limit);
  }
  // Runs `body` as the body of an async function in the page of `label`.
  Result<host::Json> eval(const std::string& label, const std::string& body) {
    return gtk_->eval_sync(label, body, std::chrono::seconds(120));
  }

  // The process id of the web process that renders the page of `label` now,
  // as that process tells it for the page.
  Result<int> web_process(const std::string& label) { return gtk_->web_process_id(label, std::chrono::seconds(120)); }
  // Ends the web process that renders the page of `label` by `signal`, as a
  // crash or the system would, and waits until it has ended. The engine takes
  // SIGSEGV and SIGBUS for traps of its own: one sent from outside reaches its
  // handler, which puts the default back and returns, so the signal goes again
  // until the process ends; through a pidfd, so no later process that gets
  // the same number is ever hit.
  ::testing::AssertionResult end_web_process(const std::string& label, int signal) {
    auto pid = web_process(label);
    if (!pid) return ::testing::AssertionFailure() << label << ": " << pid.error();
    auto process = platform::ProcessHandle::open(*pid);
    if (!process) return ::testing::AssertionFailure() << "process " << *pid << " is gone already";
    const bool ended = run_until([&] {
      if (process->ended()) return true;
      (void)process->signal(signal);
      return false;
    });
    if (!ended) return ::testing::AssertionFailure() << "process " << *pid << " did not end";
    return ::testing::AssertionSuccess();
  }

  bool visible(const std::string& label) {
    auto w = app().get_window(label);
    auto shown = w ? w->is_visible() : Result<bool>(fail("no window labelled " + label));
    return shown && *shown;
  }
  // Hides the window of `label` and waits until it is hidden.
  bool hide(const std::string& label) {
    auto w = app().get_window(label);
    return w && w->hide() && run_until([&] { return !visible(label); });
  }
  // Loads `url` in the window of `label` unless it shows it already, and waits
  // until it has loaded.
  bool show_page(const std::string& label, const std::string& url) {
    auto w = app().get_window(label);
    if (!w) return false;
    auto now = page_state(label);
    if (!(now && *now == url + " complete") && !w->load_url(url)) return false;
    return wait_loaded(label, url);
  }

  // Every event emitted so far; its size marks a point in time.
  std::vector<EmittedEvent> emitted() const {
    std::lock_guard lock(emitted_mutex_);
    return emitted_;
  }
  size_t emitted_count() const {
    std::lock_guard lock(emitted_mutex_);
    return emitted_.size();
  }
  // `controls` is hidden, or was shown by an unresponsive web process reported
  // after the mark `since` (a loaded machine, not the code under test).
  ::testing::AssertionResult controls_hidden_since(size_t since) {
    if (!visible("controls")) return ::testing::AssertionSuccess();
    std::ostringstream told;
    const auto events = emitted();
    for (size_t i = since; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.label != "controls") continue;
      if (e.event == kWorkspaceFailed && e.payload.is_object() && e.payload.value("kind", -1) == kUnresponsive)
        return ::testing::AssertionSuccess() << "controls shown by an unresponsive report: " << e.payload.dump();
      told << "\n  " << e.event << " " << e.payload.dump();
    }
    return ::testing::AssertionFailure() << "controls is shown; what controls was told since the mark:"
                                         << (told.str().empty() ? std::string(" nothing") : told.str());
  }
  // The program told `controls` after the mark `since` that the page of
  // `label` stopped answering.
  bool unanswering_reported_since(size_t since, const std::string& label) const {
    const auto events = emitted();
    for (size_t i = since; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.label == "controls" && e.event == kWorkspaceFailed && e.payload.is_object() &&
          e.payload.value("label", "") == label && e.payload.value("kind", -1) == kUnresponsive)
        return true;
    }
    return false;
  }
  // The failures the program reported to `controls` after the mark `since`
  // (their payloads), other than unresponsive ones (a loaded machine).
  std::vector<host::Json> failures_reported_since(size_t since) const {
    std::vector<host::Json> reported;
    const auto events = emitted();
    for (size_t i = since; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.label == "controls" && e.event == kWorkspaceFailed && e.payload.is_object() &&
          e.payload.value("kind", -1) != kUnresponsive)
        reported.push_back(e.payload);
    }
    return reported;
  }
  // "<address> <readyState>" of the document shown. A question that reaches a
  // document as it goes is never answered, so it waits a while only and the
  // caller asks again.
  Result<host::Json> page_state(const std::string& label) {
    return gtk_->eval_sync(label, "return location.href + ' ' + document.readyState;", std::chrono::seconds(10));
  }

  // The host's error page standing for `url` in the window of `label`, loaded
  // and with nothing loading in its place: what it says and offers, as
  // [headline, Retry's address, whether it offers Close, the focused
  // element's id]. A failure while the window shows anything else.
  Result<host::Json> error_page(const std::string& label, const std::string& url) {
    if (!gtk_->page_loaded(label, url)) return fail(label + " is not done loading " + url);
    return gtk_->eval_sync(label,
                           "const retry = document.getElementById('retry');"
                           "if (document.readyState !== 'complete' || !retry) throw new Error('not the error page');"
                           "return [document.querySelector('h1').textContent, retry.href,"
                           " !!document.getElementById('close'), document.activeElement?.id ?? ''];",
                           std::chrono::seconds(10));
  }
  // Whether the window of `label` shows the page at `url` itself, loaded (the
  // error page that stands for an address has that address too).
  bool shows_loaded_page(const std::string& label, const std::string& url) {
    // Asked a while only, as page_state is.
    auto state = gtk_->eval_sync(label,
                                 "return document.getElementById('retry') ? 'the error page'"
                                 " : location.href + ' ' + document.readyState;",
                                 std::chrono::seconds(10));
    return state && *state == url + " complete";
  }

  // Waits until the page of `label` has loaded `url` completely.
  bool wait_loaded(const std::string& label, const std::string& url) {
    return run_until([&] {
      if (!app().get_window(label)) return false;
      // Asked of the document itself: the view's address changes before the
      // new document replaces the old one.
      auto state = page_state(label);
      return state && *state == url + " complete";
    });
  }

 private:
  static constexpr const char* kWorkspaceFailed = "ulmix:workspace-failed";
  static constexpr int kUnresponsive = static_cast<int>(host::ProcessFailureKind::RenderProcessUnresponsive);

  GuiHarness(host::Builder builder, host::HostConfig config, std::vector<std::string> args) {
    root_ = make_user_folders();
    host::gtk::set_event_hook([this](const std::string& label, const std::string& event, const std::string& payload) {
      // A failed web process is rare and explains what follows: the test's
      // output shows it.
      if (event == kWorkspaceFailed)
        std::cerr << "[ program  ] " << label << " told " << event << " " << payload << '\n';
      std::lock_guard lock(emitted_mutex_);
      emitted_.push_back({label, event, host::Json::parse(payload, nullptr, false)});
    });
    auto backend = host::gtk::make_backend(std::move(args));
    auto built = backend->build(std::move(builder), std::move(config));
    if (!built) {
      ADD_FAILURE() << "the host could not be built: " << built.error();
      std::abort();
    }
    application_ = std::move(*built);
    gtk_ = dynamic_cast<host::gtk::GtkApplication*>(application_.get());
  }
  std::filesystem::path root_;
  mutable std::mutex emitted_mutex_;
  std::vector<EmittedEvent> emitted_;
  std::unique_ptr<host::Application> application_;
  host::gtk::GtkApplication* gtk_ = nullptr;
};

}  // namespace kv3::testing
