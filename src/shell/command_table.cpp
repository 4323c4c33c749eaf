/*
 * Takes a page's request from its command name to one reply. handle_invoke finds the row, packs
 * the request into a Call and runs it on the spot, as a task or in the calling window's turn. In
 * each case run_command decodes the arguments, runs the row's caller check and then the body, and
 * the responder gets the outcome. run_named_command joins the same path at run_command but returns
 * the outcome to its caller. Rows are handed on as pointers into the table, so a table must stay
 * alive and unchanged while its commands run.
 */
#include "shell/command_table.hpp"

#include <cmath>

#include "config/access.hpp"
#include "lib/caller.hpp"
#include "lib/in_turn.hpp"
#include "kv3/base/uuid.hpp"
#include "shell/inline_commands.hpp"

// Each module declares its command functions in <module>/commands.hpp; the
// table below names them.
#include "auth_broker/commands.hpp"
#include "voice/commands.hpp"
#include "voice/private_nets.hpp"
#include "radio_view/display.hpp"
#include "radio_view/sheet.hpp"
#include "second_screen/commands.hpp"
#include "game_companion/commands.hpp"
#include "paired/commands.hpp"
#include "rendering/commands.hpp"
#include "files/commands.hpp"
#include "game_view/overlay.hpp"
#include "game_screen/commands.hpp"
// Commands of the application host's own parts (the kit and the shell).
#include "lib/round_trip.hpp"
#include "shell/workspaces.hpp"

namespace kv3::lib {
namespace {

// ---- the table ----
// A row: name, arguments in decoding order, inline or task, body, and the
// caller check that runs before the body (rows without one: none; the
// pairing commands of this edition and voice_join keep their own order).

using A = ArgKind;
using enum CallerCheck;
constexpr Runs Sync = Runs::Sync;
constexpr Runs Task = Runs::Task;
constexpr Runs InTurn = Runs::InTurn;

// The order of a row's arguments decides which error a page sees, since decode_args stops at the
// first that fails. Five rows name no caller check: voice_join and the four that share
// pairing_refused_command. Decoding still comes first for those, so a companion_route call without
// "operation" gets the argument error, not the refusal.
std::vector<CommandSpec> make_table() {
  const ArgSpec profile_id{"profileId", A::Text}, handle{"handle", A::Text};
  // A Record argument must name its check: kind_error calls it without testing the pointer.
  const ArgSpec scope{"scope", A::Record, &voice::scope_argument_check};
  return {
      {"show_controls", {{"section", A::OptText}}, Sync, show_controls_command, ControlsOrWorkspace},
      {"open_downloads", {}, Sync, open_downloads_command, ControlsWindow},
      {"focus_workspace", {{"label", A::Text}}, Sync, focus_workspace_command, ControlsWindow},
      {"get_installation", {}, Sync, get_installation_command, ControlsWindow},
      {"companion_status", {}, Sync, paired::pairing_refused_command, None},
      {"prepare_restart", {}, Sync, prepare_restart, Controls},
      {"cancel_restart", {{"id", A::Text}}, Sync, cancel_restart, Controls},
      {"acknowledge_restart", {{"id", A::Text}, {"allowed", A::Bool}}, Sync, acknowledge_restart, Workspace},
      {"open_workspace", {{"slug", A::Text}}, Task, open_workspace, Controls},
      {"recover_workspace", {{"slug", A::Text}, {"label", A::OptText}}, Task, recover_workspace, Controls},
      {"open_mission_station", {{"kind", A::Text}, {"id", A::Text}}, Task, open_mission_station, Workspace},
      {"get_workspaces", {}, Task, get_workspaces, Controls},
      {"set_startup_fullscreen", {{"active", A::Bool}}, Task, set_startup_fullscreen, WorkspaceWindow},
      {"get_rendering_preferences", {}, Sync, rendering::get_rendering_preferences, Workspace},
      {"set_gpu_acceleration", {{"enabled", A::Bool}}, Sync, rendering::set_gpu_acceleration, Workspace},
      {"restart_for_rendering", {}, Sync, rendering::restart_for_rendering, Workspace},
      {"save_workspace_file",
       {{"name", A::Text}, {"content", A::Text}, {"encoding", A::OptText}},
       Task,
       files::save_workspace_file, Workspace},
      {"resume_zadider_session", {}, Task, auth_broker::resume_zadider_session, Workspace},
      {"forget_zadider_session", {}, Task, auth_broker::forget_zadider_session, Workspace},
      {"cancel_zadider_sign_in", {}, Task, auth_broker::cancel_zadider_sign_in, Workspace},
      {"voice_join", {scope}, Task, voice::voice_join_command, None},
      {"voice_leave", {}, Task, voice::voice_leave_command, Workspace},
      {"voice_status", {}, Task, voice::voice_status_command, Workspace},
      {"voice_control", {{"command", A::Value}}, Task, voice::voice_control_command, Workspace},
      {"voice_update_scope", {scope}, Task, voice::voice_update_scope_command, Workspace},
      {"private_radio",
       {{"action", A::Text},
        {"netId", A::OptUuid},
        {"text", A::OptText},
        {"fingerprint", A::OptText},
        {"account", A::OptValue},
        {"context", A::OptText},
        {"revision", A::OptUnsigned32}},
       Task,
       voice::private_radio_command, PrivateRadioSheet},
      {"game_status",
       {profile_id, handle, {"since", A::OptUnsigned}, {"readLocation", A::OptBool}},
       Task,
       game_companion::game_status_command, WorkspaceWindow},
      {"game_change",
       {profile_id, handle, {"action", A::Text}, {"name", A::OptText}, {"value", A::OptBool}},
       Task,
       game_companion::game_change_command, WorkspaceWindow},
      {"game_connect", {profile_id, handle}, Task, game_companion::game_connect_command, WorkspaceWindow},
      {"game_session_logs",
       {profile_id, handle, {"file", A::OptText}, {"offset", A::OptUnsigned}, {"size", A::OptUnsigned}},
       Task,
       game_companion::game_session_logs_command, WorkspaceWindow},
      {"radio_location_connect", {profile_id, handle}, Task, game_companion::radio_location_connect_command, RadioPage},
      {"radio_location_status",
       {profile_id, handle, {"arm", A::OptBool}},
       Task,
       game_companion::radio_location_status_command, RadioPage},
      {"open_game_overlay", {}, Task, game_view::open_game_overlay_command, WorkspaceWindow},
      {"game_overlay_action", {{"action", A::Text}, {"width", A::OptNumber}, {"height", A::OptNumber}}, Sync, game_view::game_overlay_action_command, OverlayWindow},
      {"game_overlay_displays", {}, Sync, game_view::game_overlay_displays_command, OverlayWindow},
      {"game_overlay_display", {{"id", A::Text}}, Sync, game_view::game_overlay_display_command, OverlayWindow},
      {"game_overlay_shortcut", {{"accelerator", A::Text}}, Sync, game_view::game_overlay_shortcut_command, OverlayWindow},
      {"game_overlay_screen_watch", {{"enabled", A::Bool}}, Sync, game_view::game_overlay_screen_watch_command, OverlayWindow},
      {"game_read_screen", {{"mode", A::Text}}, Task, game_screen::game_read_screen_command, Workspace},
      {"game_watch_screen", {{"view", A::Text}}, Task, game_screen::game_watch_screen_command, Overlay},
      {"open_radio_view", {{"mode", A::Text}}, Task, radio_view::open_radio_view_command, WorkspaceWindow},
      {"radio_view_action", {{"action", A::Text}}, InTurn, radio_view::radio_view_action_command, WorkspaceWindow},
      {"second_screen_displays", {}, Sync, second_screen::second_screen_displays_command, WorkspaceWindow},
      {"second_screen_action",
       {{"action", A::Text}, {"id", A::OptText}},
       InTurn,
       second_screen::second_screen_action_command, WorkspaceWindow},
      {"broadcast_audio_owner", {{"claim", A::Bool}}, Sync, second_screen::broadcast_audio_owner_command, Workspace},
      {"open_private_radio", {}, Task, radio_view::open_private_radio_command, Workspace},
      {"close_private_radio", {}, Sync, radio_view::close_private_radio_command, PrivateRadioSheet},
      {"companion_host", {{"address", A::Text}}, Task, paired::pairing_refused_command, None},
      {"companion_pair", {{"invitation", A::Text}}, Task, paired::pairing_refused_command, None},
      {"companion_route", {{"operation", A::Text}, {"args", A::Value}}, Task, paired::pairing_refused_command, None},
      {"companion_stop", {}, Task, paired::companion_stop_command, Workspace},
  };
}

// ---- decoding ----

std::optional<std::string> kind_error(const ArgSpec& spec, const Json* v) {
  // Null counts as missing for the Opt kinds only. For Text and Bool a null is a value of the
  // wrong type: {"slug": null} gives "expected text", while {} gives "missing".
  const bool absent = v == nullptr || v->is_null();
  // Reads `v` unconditionally, so callers test `absent` first. With max 4294967295, 7 passes,
  // while 7.0, -1 and 4294967296 are refused.
  auto whole = [&](uint64_t max) -> bool {
    if (!v->is_number_integer()) return false;  // fractions and exponent forms are floats
    // A negative number must be caught before the conversion below: -1 read as uint64_t becomes
    // 2^64-1, which a limit of UINT64_MAX would let through.
    if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return false;
    return v->get<uint64_t>() <= max;
  };
  switch (spec.kind) {
    case A::Text:
      if (!v) return "missing";
      return v->is_string() ? std::nullopt : std::optional<std::string>("expected text");
    case A::Bool:
      if (!v) return "missing";
      return v->is_boolean() ? std::nullopt : std::optional<std::string>("expected true or false");
    case A::OptText:
      return absent || v->is_string() ? std::nullopt : std::optional<std::string>("expected text or null");
    case A::OptBool:
      return absent || v->is_boolean() ? std::nullopt : std::optional<std::string>("expected true, false or null");
    case A::OptNumber:
      return absent || v->is_number() ? std::nullopt : std::optional<std::string>("expected a number or null");
    case A::OptUnsigned:
      return absent || whole(UINT64_MAX) ? std::nullopt
                                         : std::optional<std::string>("expected a whole number from 0 or null");
    case A::OptUnsigned32:
      return absent || whole(4294967295u)
                 ? std::nullopt
                 : std::optional<std::string>("expected a whole number from 0 to 4294967295 or null");
    case A::OptUuid:
      // The UUID is parsed only to test it; decoding leaves the argument as the text the page
      // sent.
      return absent || (v->is_string() && parse_uuid_any_form(v->get<std::string>()))
                 ? std::nullopt
                 : std::optional<std::string>("expected a UUID or null");
    case A::Value:
      // Tests the pointer, not the value: an explicit null is present and passes, only a lacking
      // key fails.
      return v ? std::nullopt : std::optional<std::string>("missing");
    case A::OptValue:
      return std::nullopt;
    case A::Record: {
      if (!v) return "missing";
      // A null reaches the check too, which has to judge it. Its error text becomes the end of the
      // message in decode_args, which adds the full stop.
      auto s = spec.check(*v);
      return s ? std::nullopt : std::optional<std::string>(s.error());
    }
  }
  return "unreadable";
}

}  // namespace

// Built on the first call and kept until the program ends, so the row pointers that tasks hold
// stay valid. The language makes this first construction safe when several threads ask at once.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

// Scans in table order, so the first of two rows with the same name would win. The result points
// into `table` and lasts no longer than it.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
  for (const auto& spec : table)
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  return nullptr;
}

const CommandSpec* find_command(std::string_view name) { return find_command(command_table(), name); }

// Only tests the arguments and converts nothing; bodies read them from the call again by key. Keys
// the row does not list are ignored. Arguments that are not a JSON object count as having no keys,
// so a row without required arguments still passes, and open_workspace fails with: Invalid
// argument "slug" of command open_workspace: missing.
Status decode_args(const CommandSpec& spec, const Json& args) {
  for (const auto& arg : spec.args) {
    const Json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) v = &*it;
    }
    if (auto error = kind_error(arg, v))
      return fail("Invalid argument \"" + std::string(arg.key) + "\" of command " + std::string(spec.name) + ": " +
                  *error + ".");
  }
  return {};
}

Result<Reply> run_command(const CommandSpec& spec, host::App& app, const Call& call) {
  if (auto decoded = decode_args(spec, call.args); !decoded) return decoded.failure();
  try {
    // The caller check writes the slug and window it finds into the call, so it gets a copy, and
    // the body must be given that same copy. Decoding has passed by now, so neither meets a
    // required argument that is missing or of the wrong type.
    Call checked = call;
    if (auto caller = run_caller_check(spec.caller, app, checked); !caller) return caller.failure();
    return spec.body(app, checked);
  } catch (const std::exception&) {
    return fail("The action could not be completed.");
  }
}

// Runs on the calling thread and returns when the body does, whatever the row's `runs` says, so a
// row meant as a task blocks its caller here. The asked_at of the call is left as the caller set
// it.
Result<Reply> run_named_command(host::App& app, std::string_view name, Call call) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return fail(config::acl_refusal(name));
  call.command = std::string(name);
  return run_command(*spec, app, call);
}

bool handle_invoke(host::App& app, const host::InvokeRequest& request, host::ResponderPtr responder) {
  return handle_invoke(app, command_table(), request, std::move(responder));
}

bool handle_invoke(host::App& app, const std::vector<CommandSpec>& table, const host::InvokeRequest& request,
                   host::ResponderPtr responder) {
  const CommandSpec* spec = find_command(table, request.command);
  if (!spec) return false;
  Call call{request.command, request.args, request.window_label, request.page_url};
  // Read before the command is queued, so a call that waits for its turn carries the time it was
  // asked for, not the time it started.
  call.asked_at = app.clock()->now();
  // Owns its call and a share of the responder, because a task may run after this function has
  // returned. `call` is moved from here on, which is why the InTurn case below takes the window
  // label from the request.
  auto run = [&app, spec, responder, call = std::move(call)]() {
    auto result = run_command(*spec, app, call);
    if (result) responder->resolve_ordered(*result);
    else responder->reject(result.error());
  };
  switch (spec->runs) {
    case Runs::Sync: run(); break;
    case Runs::Task: app.tasks().spawn(std::move(run)); break;
    case Runs::InTurn: run_in_turn(app, request.window_label, std::move(run)); break;
  }
  // Says only that the command was taken up. A failed one also returns true, its error going to
  // the responder.
  return true;
}

host::InvokeHandler invoke_handler(std::shared_ptr<const std::vector<CommandSpec>> table) {
  return [table](host::App& app, const host::InvokeRequest& request, host::ResponderPtr responder) {
    // The responder is passed as a copy, since it is still needed below when no row matched. The
    // captured table pointer keeps a table of the caller's alive as long as this handler.
    const bool started = table ? handle_invoke(app, *table, request, responder) : handle_invoke(app, request, responder);
    if (!started) responder->reject(config::acl_refusal(request.command));
  };
}

}  // namespace kv3::lib
