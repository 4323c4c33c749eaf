#pragma once
// A host side for page tests: records every call by name and answers from a
// script that each test sets (a value, a refusal text, or held until
// released). Main thread only.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/ipc.hpp"

namespace kv3::testing {

struct ScriptedAnswer {
  host::Json value = nullptr;
  std::optional<std::string> reject;
  bool hold = false;
};

class Recorder {
 public:
  void answer(const std::string& name, ScriptedAnswer a) { answers_[name] = std::move(a); }
  void reply(const std::string& name, const host::Json& args, const host::ResponderPtr& responder) {
    calls.push_back({name, args});
    ScriptedAnswer a = answers_.count(name) ? answers_[name] : ScriptedAnswer{};
    if (a.hold) {
      held_.push_back({name, responder});
    } else {
      settle(a, responder);
    }
  }
  // Answers the held calls of `name` with its current script.
  void release(const std::string& name) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first != name) {
        ++it;
        continue;
      }
      settle(answers_[name], it->second);
      it = held_.erase(it);
    }
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == name;
    return n;
  }
  // The arguments of the last call of `name` (null when none).
  host::Json last(const std::string& name) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
  void reset() {
    calls.clear();
    answers_.clear();
    held_.clear();
  }
  std::vector<std::pair<std::string, host::Json>> calls;

 private:
  static void settle(const ScriptedAnswer& a, const host::ResponderPtr& responder) {
    if (a.reject) responder->reject(*a.reject);
    else responder->resolve(a.value);
  }
  std::map<std::string, ScriptedAnswer> answers_;
  std::deque<std::pair<std::string, host::ResponderPtr>> held_;
};

}  // namespace kv3::testing
