#pragma once
// The real GTK/WebKitGTK backend, built in-process once per GUI test binary
// (GTK initialises once per process). Per-user folders point into a fresh
// temporary folder, so tests never touch the user's data or a running program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/gtk.hpp"

namespace kv3::testing {

class GuiHarness {
 public:
  // Builds the application from `builder` and `config` on first use, as
  // started with the command line `args` (program path first).
  static GuiHarness& build(host::Builder builder, host::HostConfig config,
                           std::vector<std::string> args = {"kv3-gui-test"}) {
    static std::unique_ptr<GuiHarness> harness;
    if (!harness) harness.reset(new GuiHarness(std::move(builder), std::move(config), std::move(args)));
    return *harness;
  }
  static std::filesystem::path make_user_folders() {
    char pattern[] = "/tmp/kv3-gui-XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    return root;
  }

  host::App& app() { return application_->app(); }
  host::gtk::GtkApplication& gtk() { return *gtk_; }

  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return gtk_->run_until(pred, limit);
  }
  // Runs `body` as the body of an async function in the page of `label`.
  Result<host::Json> eval(const std::string& label, const std::string& body) { return gtk_->eval_sync(label, body); }
  // Waits until the page of `label` has loaded `url` completely.
  bool wait_loaded(const std::string& label, const std::string& url) {
    return run_until([&] {
      if (!app().get_window(label)) return false;
      // Asked of the document itself: the view's address changes before the
      // new document replaces the old one.
      auto state = eval(label, "return location.href + ' ' + document.readyState;");
      return state && *state == url + " complete";
    });
  }

 private:
  GuiHarness(host::Builder builder, host::HostConfig config, std::vector<std::string> args) {
    root_ = make_user_folders();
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
  std::unique_ptr<host::Application> application_;
  host::gtk::GtkApplication* gtk_ = nullptr;
};

}  // namespace kv3::testing
