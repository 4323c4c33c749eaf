#pragma once
// The shape every command body has. The command table (command_table.cpp) holds
// each command's name, argument decoders, whether it runs inline or as a task,
// and its body. A body returns the JSON reply (null when it has no result) or
// the user-facing failure message; the handler turns that into the one reply.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/app.hpp"

namespace kv3::lib {

using Json = nlohmann::json;
// Replies keep the member order they were built with: records that pages read
// in declared order are built as ordered objects; objects built as Json come
// out in byte order of their keys.
using Reply = nlohmann::ordered_json;

struct Call {
  std::string command;
  Json args = Json::object();  // already checked against the command's argument kinds
  std::string window_label;    // calling window
  std::string page_url;        // its page address when the call arrived
  // Set by the command's caller check before the body runs: the calling
  // workspace's slug (empty when the check names none) and the calling window
  // (when the check looked it up).
  std::string slug;
  host::WindowPtr window;
  // When the page's request came (absent when no page asked). The full-screen
  // toggle's limit counts from here, also for a call that waited its turn.
  std::optional<Clock::Steady::time_point> asked_at;
};

// The first check a command runs on its caller, on the command's own thread,
// after its arguments are decoded and before its body. Checks that a command
// runs after another step, or after a wait, stay in its body.
enum class CallerCheck {
  None,                 // the body checks what it needs, in its own order
  Workspace,            // the calling workspace (calling_workspace_slug of the call)
  WorkspaceWindow,      // the calling window must be open, then its workspace
  Controls,             // the caller's label is `controls`
  ControlsWindow,       // the calling window must be open, then be `controls`
  ControlsOrWorkspace,  // the calling window must be open: `controls`, else its workspace
  RadioPage,            // a workspace window showing its radio page
  Overlay,              // the calling workspace, from its game overlay window
  OverlayWindow,        // the same, then the overlay window must be open
  PrivateRadioSheet,    // a Private Radio sheet showing its page; the slug of its workspace
};

using CommandBody = std::function<Result<Reply>(host::App& app, const Call& call)>;

// Readers of arguments the table has already decoded (so they cannot fail):
// missing and null both read as absent.
std::string arg_text(const Call& call, const char* key);
bool arg_bool(const Call& call, const char* key);
std::optional<std::string> arg_opt_text(const Call& call, const char* key);
std::optional<bool> arg_opt_bool(const Call& call, const char* key);
std::optional<double> arg_opt_number(const Call& call, const char* key);
std::optional<uint64_t> arg_opt_unsigned(const Call& call, const char* key);
// A JSON-value argument as given (null when missing).
const Json& arg_json(const Call& call, const char* key);

}  // namespace kv3::lib
