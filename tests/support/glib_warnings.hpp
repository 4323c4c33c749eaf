#pragma once
// Counts the GLib and GTK warnings a GUI test's process logs while it looks.
#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv3::test {

// Every GLib and GTK message of warning level or worse this process logs
// while it counts; the others go to the default writer as before.
class GlibWarnings {
 public:
  GlibWarnings() {
    static bool installed = [] {
      g_log_set_writer_func(
          +[](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
            if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
              std::lock_guard lock(mutex());
              if (counting())
                for (gsize i = 0; i < n; ++i)
                  if (std::string_view(fields[i].key) == "MESSAGE")
                    seen().push_back(static_cast<const char*>(fields[i].value));
            }
            return g_log_writer_default(level, fields, n, nullptr);
          },
          nullptr, nullptr);
      return true;
    }();
    (void)installed;
    std::lock_guard lock(mutex());
    seen().clear();
    counting() = true;
  }
  ~GlibWarnings() { counting() = false; }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex());
    return seen();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static bool& counting() {
    static bool on = false;
    return on;
  }
  static std::vector<std::string>& seen() {
    static std::vector<std::string> messages;
    return messages;
  }
};

}  // namespace kv3::test
