#pragma once
// The radio commands' bodies. Each takes the command context (the application
// and the calling window's call record) so that forwarded actions can reuse
// them; the `*_command` functions decode the IPC arguments and call them.
// Every body but the join's takes a call that passed the workspace caller
// check (its slug set); the join takes the operation lock before its own check.
#include "lib/command.hpp"
#include "voice/scope.hpp"

namespace kv3::voice {

Result<Json> voice_join_body(host::App& app, const lib::Call& call, const Scope& scope);
Result<Json> voice_control_body(host::App& app, const lib::Call& call, const Json& command);
Result<Json> voice_update_scope_body(host::App& app, const lib::Call& call, const Scope& scope);
Result<Json> voice_status_body(host::App& app, const lib::Call& call);
Result<Json> voice_leave_body(host::App& app, const lib::Call& call);

// Command bodies of the command table (kv3::lib::CommandBody); the table has
// decoded the arguments ("scope" with `scope_argument_check`).
Result<lib::Reply> voice_join_command(host::App& app, const lib::Call& call);
Result<lib::Reply> voice_control_command(host::App& app, const lib::Call& call);
Result<lib::Reply> voice_update_scope_command(host::App& app, const lib::Call& call);
Result<lib::Reply> voice_status_command(host::App& app, const lib::Call& call);
Result<lib::Reply> voice_leave_command(host::App& app, const lib::Call& call);

}  // namespace kv3::voice
