// Native file dialogs (shown non-modally, so several can be open at once),
// message boxes, and the system's handler for addresses.
#include <cctype>
#include <utility>

#include "gtk_host.hpp"

namespace host::gtk {
namespace {

// "*.log" matches regardless of letter case: "*.[lL][oO][gG]".
std::string any_case(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    // The cast matters because isalpha, tolower and toupper are undefined for negative values,
    // which bytes above 127 are where char is signed. Anything that is not a letter, such as "*",
    // "." or a digit, passes through unchanged.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Each FileFilter becomes one entry of the chooser's filter list, in the order given, and a file
// matching any one of its patterns is shown. The chooser takes over the new filter's floating
// reference, so nothing is unreferenced here.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, any_case(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Null when no window has the label or the window is not a GtkWebWindow; the dialog then opens
// without a parent. The pointer is borrowed, so callers look it up on the main thread and use it
// at once.
GtkWindow* parent_of(GtkApp& app, const std::string& label) {
  auto w = std::dynamic_pointer_cast<GtkWebWindow>(app.get_window(label));
  return w ? w->window() : nullptr;
}

// Takes over the caller's reference to the chooser and returns as soon as it is shown; the answer
// comes later, through "response".
void show_chooser(GtkFileChooserNative* native, Dialogs::PathCallback done) {
  // The callback must outlive this call, and a signal handler carries a single data pointer, so it
  // moves to the heap until the response.
  auto* boxed = new Dialogs::PathCallback(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     auto* done = static_cast<Dialogs::PathCallback*>(data);
                     // Stays without a value for every response but accept, which is how the
                     // callback tells a cancelled or closed dialog from a choice.
                     std::optional<std::filesystem::path> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // An item with no local path (a remote location) is a choice
                       // all the same, not a cancel: it arrives as an empty path.
                       path.emplace();
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = std::filesystem::path(file);
                         g_free(file);
                       }
                     }
                     (*done)(path);
                     // The response ends the dialog's use, so the callback and the reference from
                     // gtk_file_chooser_native_new both go here, after the callback has run.
                     delete done;
                     g_object_unref(dialog);
                   }),
                   boxed);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void GtkDialogs::save_file(const SaveDialogOptions& options, PathCallback done) {
  // The work may run after the caller has returned, so it holds its own copy of the options. It is
  // mutable because a const capture of the callback could not be moved on.
  app_.post_to_main([this, options, done = std::move(done)]() mutable {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(options.title.c_str(), parent_of(app_, options.parent_label),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // GTK itself asks before an existing file is accepted, so an accepted path is one the user
    // agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    add_filters(chooser, options.filters);
    show_chooser(native, std::move(done));
  });
}

void GtkDialogs::open_file(const OpenDialogOptions& options, PathCallback done) {
  app_.post_to_main([this, options, done = std::move(done)]() mutable {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(options.title.c_str(), parent_of(app_, options.parent_label),
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
    add_filters(chooser, options.filters);
    show_chooser(native, std::move(done));
  });
}

void GtkDialogs::message(const std::string& title, const std::string& text) {
  app_.post_to_main([title, text] {
    // The text goes in as an argument of "%s", since as the format itself a percent sign in it
    // would be read as a conversion.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    gtk_widget_show(box);
  });
}

// Answered through "response" (never a nested main loop); a dialog destroyed
// with its owner before any answer counts as Cancel. As a system OK / Cancel
// message box, Enter answers OK (it is the default and holds the focus) and
// Escape cancels.
void GtkDialogs::confirm(const ConfirmDialogOptions& options, ConfirmCallback done) {
  app_.post_to_main([this, options, done = std::move(done)]() mutable {
    GtkWindow* owner = parent_of(app_, options.parent_label);
    // The flag ties the box's life to its owner's, so it is set only when there is an owner.
    GtkWidget* box = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", options.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), options.title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
    // Shared by both handlers below: whichever comes first takes the callback out and runs it, and
    // "destroy", the last to come, frees the holder.
    auto* pending = new ConfirmCallback(std::move(done));
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                       auto* callback = static_cast<ConfirmCallback*>(data);
                       // Emptied before it is called, so it runs once: on OK it gets true, then
                       // the destroy on the next line finds it empty and only frees it. Any other
                       // response, closing the box included, gives false.
                       if (*callback) std::exchange(*callback, nullptr)(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* callback = static_cast<ConfirmCallback*>(data);
                       if (*callback) std::exchange(*callback, nullptr)(false);
                       delete callback;
                     }),
                     pending);
    gtk_widget_show(box);
  });
}

// The desktop's default handler, started without a shell.
Status GtkOpener::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // Copied out first, because the message belongs to the error freed on the next line.
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return kv3::fail("could not open " + url + ": " + message);
  }
  return {};
}

}  // namespace host::gtk
