#pragma once
// The command handler and the table of the 51 commands pages may call: each
// command's exact name, the arguments it reads (in decoding order) and their
// kinds, whether it runs inside the handler or as a task, and its body.
#include <memory>
#include <string_view>
#include <vector>

#include "lib/command.hpp"

namespace kv3::lib {

enum class ArgKind {
  Text,          // a JSON string; required
  Bool,          // true or false; required
  OptText,       // a string, null or missing
  OptBool,       // true, false, null or missing
  OptNumber,     // any JSON number, null or missing
  OptUnsigned,   // a whole number 0..2^64-1 written without fraction or exponent, null or missing
  OptUnsigned32, // the same, 0..4294967295
  OptUuid,       // a text in one of the UUID forms, null or missing
  Value,         // any JSON value (null included); required
  OptValue,      // any JSON value, or missing
  Record,        // a JSON value that `check` accepts; required
};

struct ArgSpec {
  const char* key;
  ArgKind kind;
  // For Record: the shape check; its failure text ends the decoding message.
  Status (*check)(const Json& value) = nullptr;
};

// Sync: inside the handler, on the main thread. Task: as a task of its own.
// InTurn: as a task, after the calling window's earlier InTurn calls have
// ended, one at a time in the order they came.
enum class Runs { Sync, Task, InTurn };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
  CommandBody body;
  // Runs before the body; the body reads the slug and window it leaves in the call.
  CallerCheck caller = CallerCheck::None;
};

// The 51 commands, in the order of the command table.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive, full-length match; no allocation.
const CommandSpec* find_command(std::string_view name);
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

// The host's decoding of a call's arguments: the first missing or ill-typed
// argument fails with a message naming the key and the command.
Status decode_args(const CommandSpec& spec, const Json& args);
// Decodes, runs the caller check, then the body; an escaping exception becomes
// a failure, so the caller always has exactly one outcome to reply.
Result<Reply> run_command(const CommandSpec& spec, host::App& app, const Call& call);
// `run_command` on the row named `name` (the call's command becomes that name).
Result<Reply> run_named_command(host::App& app, std::string_view name, Call call);

// The handler the host calls for every admitted request: false (and no reply)
// for a name that is not a command; otherwise the command has started and will
// reply exactly once (sync commands before this returns, tasks when they end).
bool handle_invoke(host::App& app, const host::InvokeRequest& request, host::ResponderPtr responder);
// The same on another table (tests run the gate on a copy with stub bodies).
bool handle_invoke(host::App& app, const std::vector<CommandSpec>& table, const host::InvokeRequest& request,
                   host::ResponderPtr responder);
// `handle_invoke` as the host's invoke handler: a name the table lacks (which
// the access check already refuses) is answered as the access check would, so
// no request stays unanswered.
// With `table`, on that table instead of the command table.
host::InvokeHandler invoke_handler(std::shared_ptr<const std::vector<CommandSpec>> table = nullptr);

}  // namespace kv3::lib
