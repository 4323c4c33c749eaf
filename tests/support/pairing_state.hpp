#pragma once
// Test-only reads of the pairing state: which record it holds, as a copy.
#include <optional>
#include <variant>

#include "paired/state.hpp"

namespace kv3::test {

// A copy of the state's `Record` (Hosting, PairedLink, ...); none while it holds another.
template <class Record>
std::optional<Record> pairing_record(paired::State& state) {
  return state.state.with([](paired::PairingState& s) -> std::optional<Record> {
    if (auto* r = std::get_if<Record>(&s)) return *r;
    return std::nullopt;
  });
}

inline bool pairing_idle(paired::State& state) {
  return state.state.with([](paired::PairingState& s) { return std::holds_alternative<paired::Idle>(s); });
}

}  // namespace kv3::test
