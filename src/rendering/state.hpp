#pragma once
#include <optional>
#include <string>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"

namespace kv3::rendering {

struct Preference {
  bool active_enabled = true;   // GPU acceleration of the windows it governs (all but `controls`), fixed at start-up
  bool stored_enabled = true;   // last read from or written to rendering.json
  std::optional<std::string> load_warning;
};

struct State {
  Guarded<Preference> preference;
};

inline bool rendering_gpu_active(host::App& app) {
  return app.state<State>().preference.with([](Preference& p) { return p.active_enabled; });
}

}  // namespace kv3::rendering
