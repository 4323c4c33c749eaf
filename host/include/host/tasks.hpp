#pragma once
#include <functional>

namespace host {

// The async task runtime: `spawn` runs short work on a fixed pool; `spawn_blocking`
// runs work that waits (files, dialogs, network, child processes) on a pool
// that grows as needed.
class Tasks {
 public:
  virtual ~Tasks() = default;
  virtual void spawn(std::function<void()> work) = 0;
  virtual void spawn_blocking(std::function<void()> work) = 0;
};

}  // namespace host
