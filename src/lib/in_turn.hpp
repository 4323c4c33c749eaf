#pragma once
// A window's calls that must be carried out one at a time, in the order the
// page made them: each call of the window waits in its window's line, and one
// task at a time takes the line's calls in turn. A call waiting in line holds
// no thread, however many wait.
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "host/app.hpp"

namespace kv3::lib {

// The lines of the windows with calls not yet carried out, by window label.
// A window has a line only while a task is taking its calls.
using WindowLines = std::map<std::string, std::deque<std::function<void()>>>;

// Adds `call` to the line of the window `label` and starts the task that
// takes the line's calls, when none runs.
void run_in_turn(host::App& app, const std::string& label, std::function<void()> call);

}  // namespace kv3::lib
