// Downloads of every web context the program makes: what a browser does. The
// file goes to the user's Downloads folder under the suggested name made safe,
// is written to a temporary file of its own and moved into place under a name
// no file has, so an existing file is never replaced; a failed or cancelled
// download leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include "gtk_host.hpp"
#include "kv3/base/files.hpp"

namespace host::gtk {
namespace {

constexpr const char* kDataKey = "kv3-download";
constexpr const char* kFallbackName = "download";

struct Download {
  std::filesystem::path folder;
  std::string name;
  std::filesystem::path temp;  // ours once made; empty once moved or removed
  bool failed = false;

  void remove_temp() {
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }
};

Download* of(WebKitDownload* download) { return static_cast<Download*>(g_object_get_data(G_OBJECT(download), kDataKey)); }

std::filesystem::path downloads_folder() {
  g_reload_user_special_dirs_cache();
  const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!named || !*named) return g_get_home_dir();
  g_mkdir_with_parents(named, 0755);
  return named;
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  Download* d = of(download);
  d->folder = downloads_folder();
  d->name = kv3::safe_file_name(suggested ? suggested : "", kFallbackName);
  // A hidden temporary file the download owns; WebKit writes over it.
  std::string pattern = (d->folder / ".kv3-download-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    webkit_download_cancel(download);
    return TRUE;
  }
  ::close(fd);
  d->temp = pattern;
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, pattern.c_str());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  Download* d = of(download);
  d->failed = true;
  d->remove_temp();
}

// Emitted after `failed` too.
void on_finished(WebKitDownload* download, gpointer) {
  Download* d = of(download);
  if (d->failed || d->temp.empty()) return d->remove_temp();
  auto placed = kv3::move_into_place_unique(d->temp, d->folder, d->name);
  if (placed) d->temp.clear();
  else d->remove_temp();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_object_set_data_full(G_OBJECT(download), kDataKey, new Download(), [](gpointer p) {
    auto* d = static_cast<Download*>(p);
    d->remove_temp();
    delete d;
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void handle_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace host::gtk
