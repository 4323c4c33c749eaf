// The launcher page of `controls` in the real engine, served from the asset
// table under its policy and admitted by the real access tables, with a
// recording host side: the program's commands and the updater are doubles
// whose answers each test scripts (and can hold back).
#include <gtest/gtest.h>

#include "config/access.hpp"
#include "config/context.hpp"
#include "gui_harness.hpp"
#include "recording_host.hpp"
#include "screenshot.hpp"
#include "shell/startup.hpp"

namespace kv3::lib {
namespace {

using host::Json;

using Answer = testing::ScriptedAnswer;
using testing::Recorder;

Recorder& recorder() {
  static Recorder r;
  return r;
}

class RecordingUpdater : public host::Updater {
 public:
  void handle(host::App&, const std::string& operation, const Json& args, host::ResponderPtr reply) override {
    recorder().reply("updater." + operation, args, reply);
  }
};

const std::string kPage = "kv3://localhost/index.html";
const std::string kOffer = "KV-3 1.0.1 is available. Close your radio before installing.";
const std::string kUnreachable = "The update service could not be reached. Your installed radio is unchanged.";
const std::string kLinuxPackage =
    "This Linux package is updated from the download page. Choose the latest package for your installation.";

testing::GuiHarness& gui() {
  static testing::GuiHarness* harness = [] {
    auto context = on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
    // The real builder, but with the recording doubles, and without the
    // process facility: a restart would end the test.
    host::Builder builder;
    builder.updater(std::make_shared<RecordingUpdater>());
    builder.invoke_handler([](host::App&, const host::InvokeRequest& request, host::ResponderPtr responder) {
      recorder().reply(request.command, request.args, responder);
    });
    auto authority = config::build_access_authority();
    EXPECT_TRUE(authority) << authority.error();
    builder.access_check(config::access_check(std::make_shared<const config::AccessAuthority>(std::move(*authority))));
    return &testing::GuiHarness::build(std::move(builder), config::host_config(context));
  }();
  return *harness;
}

class LauncherPage : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder().reset();
    recorder().answer("get_installation", {Json{{"platform", "windows"}, {"automaticUpdates", true}}});
    recorder().answer("get_workspaces", {Json::array()});
    ASSERT_TRUE(g.run_until([&] { return g.app().get_window("controls") != nullptr; }));
    ASSERT_TRUE(g.wait_loaded("controls", kPage));
    // A fresh page for each test; the mark tells the old document from the new.
    ASSERT_TRUE(js("window.kv3Stale = true; location.reload(); return true;"));
    ASSERT_TRUE(until(R"(return !window.kv3Stale && document.readyState === 'complete' &&
                                document.getElementById('installed-version').textContent !== '';)"));
  }

  Result<Json> js(const std::string& body) { return g.eval("controls", body); }
  bool until(const std::string& body) {
    return g.run_until([&] {
      auto r = js(body);
      return r && *r == true;
    });
  }
  void click(const std::string& selector) {
    ASSERT_TRUE(js("document.querySelector('" + selector + "').click(); return true;"));
  }
  std::string status() {
    auto r = js("return document.getElementById('status').textContent;");
    return r ? r->get<std::string>() : "<no page>";
  }
  bool status_becomes(const std::string& text) {
    bool ok = g.run_until([&] { return status() == text; });
    EXPECT_TRUE(ok) << "status: " << status() << "\nwanted: " << text;
    return ok;
  }
  // The install button in the status line: {enabled} or null.
  Json install_button() {
    auto r = js(R"(const b = document.querySelector('#status button');
                   return b ? { text: b.textContent, enabled: !b.disabled } : null;)");
    return r ? *r : Json("<no page>");
  }
  void offer_update() {
    recorder().answer("updater.check", {Json{{"id", 7}, {"version", "1.0.1"}}});
    click("#updates");
    ASSERT_TRUE(status_becomes(kOffer + " Install and restart"));
  }

  testing::GuiHarness& g = gui();
};

TEST_F(LauncherPage, ShowsTheInstalledVersionAndOpensThePublicRadio) {
  auto page = js(R"(return { version: document.getElementById('installed-version').textContent,
                             status: document.getElementById('status').textContent,
                             role: document.getElementById('status').getAttribute('role') };)");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, Json({{"version", "Installed 1.0.0-preview.22"}, {"status", ""}, {"role", "status"}}));

  recorder().answer("open_workspace", {nullptr, std::nullopt, true});
  click("#public");
  ASSERT_TRUE(status_becomes("Opening your radio…"));
  click("#public");
  click("#updates");  // busy: neither starts anything
  recorder().release("open_workspace");
  ASSERT_TRUE(status_becomes("Radio is open. You can return here to manage your account."));
  EXPECT_EQ(recorder().count("open_workspace"), 1);
  EXPECT_EQ(recorder().count("get_installation"), 0);
  EXPECT_EQ(recorder().calls[0].second, Json({{"slug", "qdr-corp"}}));

  recorder().answer("open_workspace", {nullptr, "Workspace storage unavailable"});
  click("#public");
  ASSERT_TRUE(status_becomes("Workspace storage unavailable"));
}

TEST_F(LauncherPage, TheUpdatesSectionStartsOneCheck) {
  recorder().answer("updater.check", {nullptr, std::nullopt, true});
  for (const char* section : {"about", "workspaces"})
    ASSERT_TRUE(g.app().emit_to("controls", "ulmix:native-section", section));
  // Events and scripts reach the page in order: the other sections have been
  // handled by now, and started nothing.
  EXPECT_EQ(status(), "");
  EXPECT_EQ(recorder().count("get_installation"), 0);
  ASSERT_TRUE(g.app().emit_to("controls", "ulmix:native-section", "updates"));
  ASSERT_TRUE(status_becomes("Checking for an KV-3 update…"));
  // Two more quick presses while the check runs change nothing.
  click("#updates");
  click("#updates");
  ASSERT_TRUE(g.run_until([] { return recorder().count("updater.check") == 1; }));
  recorder().answer("updater.check", {nullptr});
  recorder().release("updater.check");
  ASSERT_TRUE(status_becomes("KV-3 is up to date."));
  EXPECT_EQ(recorder().count("get_installation"), 1);
  EXPECT_EQ(recorder().count("updater.check"), 1);
  EXPECT_EQ(install_button(), Json(nullptr));
}

TEST_F(LauncherPage, TheLinuxPackageOpensTheDownloadPage) {
  recorder().answer("get_installation", {Json{{"platform", "linux"}, {"automaticUpdates", false}}});
  click("#updates");
  ASSERT_TRUE(status_becomes(kLinuxPackage));
  ASSERT_TRUE(g.run_until([] { return recorder().count("open_downloads") == 1; }));
  EXPECT_EQ(recorder().count("updater.check"), 0);

  recorder().answer("open_downloads", {nullptr, "Your browser could not be opened."});
  click("#updates");
  ASSERT_TRUE(status_becomes(kUnreachable));
}

TEST_F(LauncherPage, AFailedCheckIsUnreachable) {
  recorder().answer("updater.check", {nullptr, "The update service could not be reached."});
  click("#updates");
  ASSERT_TRUE(status_becomes(kUnreachable));
  recorder().answer("get_installation", {nullptr, "This action belongs to Software Update."});
  click("#updates");
  ASSERT_TRUE(status_becomes(kUnreachable));
  EXPECT_EQ(install_button(), Json(nullptr));
}

TEST_F(LauncherPage, InstallWaitsForTheRadioWindowsToClose) {
  offer_update();
  EXPECT_EQ(install_button(), Json({{"text", "Install and restart"}, {"enabled", true}}));

  recorder().answer("get_workspaces", {Json::array({{{"slug", "qdr-corp"}, {"label", "workspace-qdr-corp"}}})});
  click("#status button");
  ASSERT_TRUE(status_becomes("Error: Close all radio windows before installing. Install and restart"));
  EXPECT_EQ(install_button()["enabled"], true);
  EXPECT_EQ(recorder().count("updater.download"), 0);

  // Closed: the same button downloads, installs and asks for the restart
  // (which this host leaves out, so its refusal shows with the button).
  recorder().answer("get_workspaces", {Json::array()});
  click("#status button");
  ASSERT_TRUE(status_becomes("process.restart is not available in this build Install and restart"));
  EXPECT_EQ(recorder().count("updater.download"), 1);
  EXPECT_EQ(recorder().count("updater.install"), 1);
  for (const auto& [name, args] : recorder().calls) {
    if (name == "updater.download" || name == "updater.install") {
      EXPECT_EQ(args, Json({{"id", 7}})) << name;
    }
  }
}

TEST_F(LauncherPage, AFailedInstallKeepsTheButtonAndANewCheckReplacesIt) {
  offer_update();
  recorder().answer("updater.download", {nullptr, std::nullopt, true});
  click("#status button");
  ASSERT_TRUE(g.run_until([] { return recorder().count("updater.download") == 1; }));
  EXPECT_EQ(install_button()["enabled"], false);  // installing
  recorder().answer("updater.download", {nullptr, "The update signature could not be verified. Nothing was installed."});
  recorder().release("updater.download");
  ASSERT_TRUE(status_becomes("The update signature could not be verified. Nothing was installed. Install and restart"));
  EXPECT_EQ(install_button()["enabled"], true);
  EXPECT_EQ(recorder().count("updater.install"), 0);

  recorder().answer("updater.check", {nullptr});
  click("#updates");
  ASSERT_TRUE(status_becomes("KV-3 is up to date."));
  EXPECT_EQ(install_button(), Json(nullptr));
}

// The install runs beside the busy flag: a check meanwhile replaces the line
// and its button, and the failing install then writes over it again.
TEST_F(LauncherPage, ACheckDuringAnInstallIsOverwrittenByItsFailure) {
  offer_update();
  recorder().answer("updater.download", {nullptr, std::nullopt, true});
  click("#status button");
  ASSERT_TRUE(g.run_until([] { return recorder().count("updater.download") == 1; }));
  recorder().answer("updater.check", {nullptr});
  click("#updates");
  ASSERT_TRUE(status_becomes("KV-3 is up to date."));
  EXPECT_EQ(install_button(), Json(nullptr));

  recorder().answer("updater.download", {nullptr, "The update could not be downloaded."});
  recorder().release("updater.download");
  ASSERT_TRUE(status_becomes("The update could not be downloaded. Install and restart"));
  EXPECT_EQ(install_button()["enabled"], true);
  EXPECT_EQ(recorder().count("updater.check"), 2);
}

// The page as a person sees it, written to $KV3_SCREENSHOT_DIR (else the
// working folder); launcher_page.png beside this file is a reviewed copy.
TEST_F(LauncherPage, Screenshot) {
  offer_update();
  auto window = g.app().get_window("controls");
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(until(R"(const img = document.querySelector('img');
                       return img.complete && img.naturalWidth === 256;)"));
  // Two animation frames: the page has been painted.
  ASSERT_TRUE(js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
  GdkPixbuf* shot = testing::save_screenshot(*window, "launcher_page");
  ASSERT_NE(shot, nullptr);
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  // The card's gradient and the emblem's green are on screen, not a blank page.
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  int greenish = 0;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4) {
      const guchar* p = px + y * stride + x * channels;
      greenish += p[1] > p[0] && p[1] > p[2] && p[1] < 110;
    }
  EXPECT_GT(greenish, width * height / 16 / 2);
  g_object_unref(shot);
}

}  // namespace
}  // namespace kv3::lib
