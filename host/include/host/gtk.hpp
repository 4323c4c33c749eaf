#pragma once
// The GTK3 + WebKitGTK 4.1 + X11 backend of the host. No GTK type leaks out
// of this header, so the program and its tests include it freely.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/builder.hpp"
#include "host/local_pages.hpp"

namespace host::gtk {

// The name under which pages find the host's page API (`invoke`, `listen`).
inline constexpr const char* kPageApi = "__KV3_HOST__";

class GtkApplication : public Application {
 public:
  // Test helper: runs the loop on the calling thread until pred() holds or
  // `limit` passes. Returns pred().
  virtual bool run_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
  // Test helper: runs a script in a window's page (main world) and returns its
  // value as JSON, pumping the loop meanwhile; failures carry the exception text.
  virtual Result<Json> eval_sync(const std::string& label, const std::string& script,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
};

// `args`: the program's command line, the program path first.
std::unique_ptr<Backend> make_backend(std::vector<std::string> args);

}  // namespace host::gtk
