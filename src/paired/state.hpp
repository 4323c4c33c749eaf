#pragma once
#include <optional>
#include <string>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"

namespace kv3::paired {

// No pairing can start in this edition; the state stays idle.
struct Pairing {
  std::string slug;
};
struct State {
  Guarded<std::optional<Pairing>> pairing;
};

// Ends the pairing of `slug` when one is in progress or in force.
void end_workspace_pairing(host::App& app, const std::string& slug);

}  // namespace kv3::paired
