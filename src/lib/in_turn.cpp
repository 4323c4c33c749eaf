/*
 * Queues calls per window label and runs each line on one task. The map entry marks a running
 * task: the call that creates it starts the task, later ones only append.
 */
#include "lib/in_turn.hpp"

#include "lib/host_state.hpp"

namespace kv3::lib {
namespace {

// Takes the calls of one window's line until it is empty, then drops the line.
void take_turns(host::App& app, const std::string& label) {
  auto& lines = app.state<HostState>().window_lines;
  for (;;) {
    std::function<void()> next = lines.with([&](WindowLines& all) -> std::function<void()> {
      auto line = all.find(label);
      // Tested and erased under one lock, so a call added meanwhile is either taken here or starts
      // a new task.
      if (line->second.empty()) {
        all.erase(line);
        return nullptr;
      }
      auto call = std::move(line->second.front());
      line->second.pop_front();
      return call;
    });
    if (!next) return;
    // Runs outside the lock, so the call may itself queue another.
    next();
  }
}

}  // namespace

void run_in_turn(host::App& app, const std::string& label, std::function<void()> call) {
  const bool start = app.state<HostState>().window_lines.with([&](WindowLines& all) {
    auto [line, added] = all.try_emplace(label);
    line->second.push_back(std::move(call));
    return added;
  });
  if (start) app.tasks().spawn([&app, label] { take_turns(app, label); });
}

}  // namespace kv3::lib
