#pragma once
// The GTK3 + WebKitGTK 4.1 + X11 backend of the host. No GTK type leaks out
// of this header, so the program and its tests include it freely.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/builder.hpp"
#include "host/local_pages.hpp"

namespace host::gtk {

// The name under which pages find the host's page API (`invoke`, `listen`).
inline constexpr const char* kPageApi = "__KV3_HOST__";

// Runs the calling thread's default main loop until `done()` holds (true) or
// `deadline` comes (false). Between checks it blocks in the loop until a
// source is ready or a short cap passes, never in a fixed sleep.
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

class GtkApplication : public Application {
 public:
  // Test helper: runs the loop on the calling thread until pred() holds or
  // `limit` passes. Returns pred().
  virtual bool run_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
  // True once the page of `label` shows `url` and has finished loading.
  virtual bool page_loaded(const std::string& label, const std::string& url) = 0;
  // Test helper: runs a script in a window's page (main world) and returns its
  // value as JSON, pumping the loop meanwhile; failures carry the exception text.
  virtual Result<Json> eval_sync(const std::string& label, const std::string& script,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
  // Test helper: the process id of the web process that renders the page of
  // `label` now, as that process answers for the page, pumping the loop meanwhile.
  virtual Result<int> web_process_id(const std::string& label,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
};

// Test-only: called on the main thread with every web context the host makes
// (a WebKitWebContext*), before its first page loads. GUI tests route their
// contexts to a stand-in service here; the program never sets it.
void set_web_context_hook(std::function<void(void* web_context)> hook);

// Test-only: called on the main thread with every event the host emits to a
// window, whether or not its page listens. GUI tests record what the program
// told a window before they began to listen; the program never sets it.
void set_event_hook(std::function<void(const std::string& label, const std::string& event,
                                       const std::string& payload_json)>
                        hook);

// `args`: the program's command line, the program path first.
std::unique_ptr<Backend> make_backend(std::vector<std::string> args);

}  // namespace host::gtk
