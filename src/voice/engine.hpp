#pragma once
// The radio engine child process and its line protocol: one JSON object per
// line on the engine's standard input, one JSON value per line back.
#include <chrono>
#include <optional>

#include "voice/state.hpp"

namespace kv3::voice {

inline constexpr size_t kMaxRequestBytes = 16384;
inline constexpr size_t kMaxEngineLineBytes = 131072;  // with its newline
inline constexpr std::chrono::seconds kReplyWait{15};

// The voice folder: the configured one, else the resource folder's "voice".
// Empty when the resource folder is unknown.
std::filesystem::path voice_folder(host::App& app, const State& state);

// The request's text as sent, with its "requestId"; "Invalid radio request"
// when it is no object or cannot be written, "Radio request too large" over
// the limit.
Result<std::string> engine_request_text(Json request, const std::string& request_id);

// One exchange: starts the engine when none runs (after verifying its files),
// sends the request with a fresh "requestId" and waits up to 15 s for the
// reply. With an expected generation, a radio that moved on is never touched.
Reply radio_engine_worker(host::App& app, Json request, std::optional<uint64_t> expected_generation);
// The same, with any failure of the worker itself answered "Radio unavailable".
Reply run_engine_exchange(host::App& app, std::optional<uint64_t> expected_generation, Json request);

// Kills the child, waits for it and closes its standard input. Nothing for none.
void stop_radio_engine_child(std::optional<EngineChild>& child);

// Answers every waiting request with `text` and empties the map.
void answer_all_pending(State& state, const std::string& text);
// Kills the current engine without waiting for the `engine` lock, which a
// worker blocked in a write to an engine that reads nothing may hold.
void kill_current_engine(State& state);

// The failure text of an "error" reply.
std::string engine_error_text(const Json& reply);

// The body of an engine's reader thread.
void radio_engine_reader(host::App& app, std::shared_ptr<platform::ChildProcess> process, platform::UniqueFd out,
                         uint64_t number);

// Ends the engine for good (state teardown): no event, no reply.
void shut_down_engine(State& state);
// The program is ending without tearing its state down: the engine process is
// killed so that it does not outlive the program; its reader ends quietly and
// nothing is waited for.
void end_engine_with_program(State& state);

}  // namespace kv3::voice
