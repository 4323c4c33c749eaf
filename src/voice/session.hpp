#pragma once
// The session task of a joined radio: every 2 s it looks at the engine's last
// reported state, refreshes the ticket on its schedule and renews or
// reconnects the engine, syncs private-net participants, and ends itself when
// its radio generation is no longer current.
#include <chrono>
#include <string>

#include "host/app.hpp"
#include "voice/scope.hpp"

namespace kv3::voice {

inline constexpr std::chrono::seconds kSessionTick{2};
inline constexpr std::chrono::seconds kRefreshPeriod{20};
inline constexpr std::chrono::seconds kRetryAfterFailure{5};
inline constexpr std::chrono::seconds kRetryAfterCapacity{15};

struct SessionInputs {
  std::string slug;
  std::string session_id;
  Scope join_scope;
  uint64_t generation = 0;
};

// Runs until its generation is superseded or the service refuses the radio.
void voice_session_task(host::App& app, SessionInputs inputs);
// Starts it on the task runtime, detached.
void start_voice_session_task(host::App& app, SessionInputs inputs);

}  // namespace kv3::voice
