#pragma once
#include <future>
#include <memory>
#include <optional>

#include "host/ipc.hpp"
#include "host/types.hpp"
#include "kv3/base/url.hpp"

namespace host {

// Opens addresses and files with the desktop's default handler (never a shell).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.log"; matched without regard to letter case
};
struct SaveDialogOptions {
  std::string title;
  std::string suggested_name;
  std::optional<std::filesystem::path> folder;
  std::vector<FileFilter> filters;
  std::string parent_label;  // window the dialog belongs to
};
struct OpenDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> folder;
  std::vector<FileFilter> filters;
  std::string parent_label;
};
struct ConfirmDialogOptions {
  std::string title;
  std::string text;
  std::string parent_label;  // owner while it exists; none when empty or gone
};

// Native dialogs. Completion arrives through the callback on the main thread;
// several dialogs may be open at once. nullopt means cancelled; an empty path,
// a chosen item that has no local path.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  using PathCallback = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void save_file(const SaveDialogOptions& options, PathCallback done) = 0;
  virtual void open_file(const OpenDialogOptions& options, PathCallback done) = 0;
  virtual void message(const std::string& title, const std::string& text) = 0;
  // An OK/Cancel question: true for OK; false for Cancel, a closed dialog, or
  // a dialog destroyed with its owner. Answered exactly once.
  using ConfirmCallback = std::function<void(bool)>;
  virtual void confirm(const ConfirmDialogOptions& options, ConfirmCallback done) = 0;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;
  virtual Status set_handler(Handler handler) = 0;
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) = 0;
};

struct MenuItem {
  enum class Kind { Normal, Separator, Submenu, Predefined };
  Kind kind = Kind::Normal;
  // Normal: the id handed to the menu handler. Predefined: its action, one of
  // "undo", "redo", "cut", "copy", "paste", "select_all" (on the window's web
  // view), "minimize", "maximize", "close_window" (on the window).
  std::string id;
  std::string text;
  // Normal: a key that picks the item in every window whose menu bar holds
  // it, ahead of the page (predefined items bring their own).
  std::optional<Shortcut> shortcut;
  bool enabled = true;
  std::vector<MenuItem> items;  // Submenu
};
class Menus {
 public:
  virtual ~Menus() = default;
  virtual Status set_app_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string& id)> on_event) = 0;
};

// The deep-link facility's rule for a command line (program path first): the
// one argument after the program path when there is exactly one and it parses
// as a URL of one of `schemes`.
inline std::optional<std::string> deep_link_of_arguments(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  auto url = kv3::parse_url(args[1]);
  if (!url) return std::nullopt;
  for (const auto& s : schemes)
    if (url->scheme == s) return args[1];
  return std::nullopt;
}

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The links the program was started with (those of the configured schemes).
  virtual Result<std::vector<std::string>> current() = 0;
  virtual void on_open_url(std::function<void(const std::vector<std::string>&)> handler) = 0;
};

// Signed self-update. The host hands it the page's updater calls ("check",
// "download", "install") after the access check; each replies exactly once.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void handle(App& app, const std::string& operation, const Json& args, ResponderPtr reply) = 0;
};

}  // namespace host
