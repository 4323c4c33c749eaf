#pragma once
// What a GUI test binary needs to play the program in a child of its own (a
// role): its own arguments to start the backend with, and marks it writes for
// the test to poll from another process.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gtk_host.hpp"

namespace kv3::test {

// Written whole or not at all: the test polls for it from another process.
inline void write_mark(const std::string& mark, const std::string& text) {
  std::ofstream(mark + ".tmp") << text;
  std::filesystem::rename(mark + ".tmp", mark);
}

inline std::string read_mark(const std::string& mark) {
  std::ifstream in(mark);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

inline std::shared_ptr<host::gtk::GtkWebWindow> gtk_window(host::App& app, const std::string& label) {
  return std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app.get_window(label));
}

// The page `url` shows in the window of `label`, loaded.
inline bool page_shown(host::App& app, const std::string& label, const std::string& url) {
  auto window = gtk_window(app, label);
  const char* uri = window && window->view() ? webkit_web_view_get_uri(window->view()) : nullptr;
  return uri && url == uri && !webkit_web_view_is_loading(window->view());
}

}  // namespace kv3::test
