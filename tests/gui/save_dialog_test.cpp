// Saving a workspace document through the real Save dialog: the task waits on
// its own thread while the dialog runs on the main loop; the test answers the
// dialog as a user would.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "files/commands.hpp"
#include "gui_harness.hpp"

namespace kv3::files {
namespace {

testing::GuiHarness& gui() {
  setenv("GSETTINGS_BACKEND", "memory", 1);  // the chooser keeps its settings to itself
  host::Builder b;
  b.dialogs();
  host::HostConfig config;
  config.identifier = "space.qdrcorp.kv3.guitest";
  config.assets = [](const std::string&) { return std::optional<host::LocalAsset>(); };
  return testing::GuiHarness::build(std::move(b), std::move(config));
}

// The open file chooser window, once it is shown.
GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER(it->data);
  }
  g_list_free(all);
  return found;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SaveDialog : ::testing::Test {
  testing::GuiHarness& g = gui();
  std::filesystem::path folder;

  void SetUp() override {
    char pattern[] = "/tmp/kv3-save-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Starts the task as the command does, waits for its dialog, lets `answer`
  // act on it, and gives the task's result.
  Result<bool> save(const std::string& name, const std::string& bytes, const std::function<void(GtkFileChooser*)>& answer) {
    auto outcome = std::async(std::launch::async, [&] { return save_workspace_file_task(g.app(), name, bytes, ""); });
    GtkFileChooser* chooser = nullptr;
    EXPECT_TRUE(g.run_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    if (chooser) answer(chooser);
    EXPECT_TRUE(g.run_until([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return outcome.get();
  }
};

TEST_F(SaveDialog, SuggestsTheNameAndWritesWhereTheUserChose) {
  std::string suggested, title;
  auto saved = save("report.csv", "a,b", [&](GtkFileChooser* chooser) {
    if (char* name = gtk_file_chooser_get_current_name(chooser)) {
      suggested = name;
      g_free(name);
    }
    title = gtk_window_get_title(GTK_WINDOW(chooser)) ? gtk_window_get_title(GTK_WINDOW(chooser)) : "";
    EXPECT_EQ(gtk_file_chooser_list_filters(chooser), nullptr);  // no file-type filter
    EXPECT_TRUE(gtk_file_chooser_set_current_folder(chooser, folder.c_str()));
    gtk_file_chooser_set_current_name(chooser, "chosen.csv");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(suggested, "report.csv");
  EXPECT_EQ(title, "");
  EXPECT_EQ(read_whole(folder / "chosen.csv"), "a,b");
  // Nothing but the file: the temporary file went into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(SaveDialog, CancelWritesNothing) {
  auto saved = save("report.csv", "a,b", [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(*saved);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace kv3::files
