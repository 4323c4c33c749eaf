#pragma once
// The host's shared state: the open quit/restart/close request, the labels
// whose close is approved, the labels of failed web views, and the full-screen
// state to restore. Each field behind its own mutex.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kv3/base/guarded.hpp"

namespace kv3::lib {

enum class RequestKind { Quit, SoftwareUpdateRestart, RenderingRestart, Close };

// One open quit, restart or close request (completed by the round trip's own module).
struct PrepareRequest {
  std::string id;
  RequestKind kind = RequestKind::Quit;
  std::optional<std::string> target_label;  // set for a window close
};

struct HostState {
  Guarded<std::optional<PrepareRequest>> open_request;
  Guarded<std::set<std::string>> close_approved;
  Guarded<std::set<std::string>> failed_labels;
  Guarded<std::map<std::string, bool>> fullscreen_restore;
};

}  // namespace kv3::lib
