/*
 * Decides whether a page may run a command and sees that the call is answered. read_page_message
 * makes a command name and arguments out of raw text, and CallGate::receive turns away calls whose
 * window or shape is wrong. dispatch then asks the builder's access function before anything runs.
 * Names the host knows are answered from a fixed table; the others go to the builder's invoke
 * function, which takes the responder over.
 */
#include "host/call_gate.hpp"

#include "host/host_commands.hpp"
#include "host/local_pages.hpp"
#include "kv3/base/json_strict.hpp"

namespace host {

namespace {

// The largest legal call is a saved file: 16,000,000 base64 characters, its
// name and the call around them. Deeper nesting than this no command takes.
constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
constexpr int kMaxMessageDepth = 32;

// What a host command is handed. A command that replies later takes the
// responder (leaves it empty); the gate then sends nothing.
struct HostCall {
  App& app;
  const Builder& builder;
  const HostConfig& config;
  CallingWindow& window;
  const std::string& name;
  const Json& args;
  // Refers to dispatch's own pointer, so a command that empties it here is noticed there.
  ResponderPtr& responder;
};

using HostCommandBody = Result<Json> (*)(HostCall&);

struct HostCommand {
  std::string_view name;
  HostCommandBody body;
  // Offered only when the builder has this facility (else "not available in this build").
  std::optional<Facility> needs = std::nullopt;
};

Result<Json> listen(HostCall& c) {
  // args is const, and [] with a missing key on a const Json is undefined, so contains has to come
  // first.
  if (!c.args.contains("event") || !c.args["event"].is_string()) return kv3::fail("listen needs an event name");
  return Json(c.window.add_listener(c.args["event"].get<std::string>()));
}

Result<Json> unlisten(HostCall& c) {
  if (!c.args.contains("event") || !c.args["event"].is_string() || !c.args.contains("id") ||
      !c.args["id"].is_number_integer())
    return kv3::fail("unlisten needs an event name and a listener id");
  c.window.remove_listener(c.args["event"].get<std::string>(), c.args["id"].get<int>());
  return Json(nullptr);
}

Result<Json> inner_size(HostCall& c) {
  auto size = c.window.inner_size();
  if (!size) return size.failure();
  return Json{{"width", size->width}, {"height", size->height}};
}

// The updater's page calls go to its implementation, which replies when done.
Result<Json> updater(HostCall& c) {
  // The updater rows name no facility in the table, so its absence is caught here, with a message
  // of its own.
  if (!c.builder.has(Facility::Updater) || !c.builder.updater_impl()) return kv3::fail("The updater is not available.");
  // Keeps what follows the first dot: "a.b" gives "b". Without a dot, npos + 1 wraps to 0 and the
  // whole name stays.
  const std::string op = c.name.substr(c.name.find('.') + 1);
  c.builder.updater_impl()->handle(c.app, op, c.args, c.responder);
  // Tells dispatch that the reply is no longer its to send; the null returned below is dropped.
  c.responder.reset();
  return Json(nullptr);
}

Result<Json> restart(HostCall& c) {
  c.app.restart();
  return Json(nullptr);
}

namespace cmd = commands;

const HostCommand kHostCommands[] = {
    {cmd::kAppVersion, [](HostCall& c) -> Result<Json> { return Json(c.config.version); }},
    {cmd::kAppName, [](HostCall& c) -> Result<Json> { return Json(c.config.product_name); }},
    {cmd::kAppIdentifier, [](HostCall& c) -> Result<Json> { return Json(c.config.identifier); }},
    {cmd::kEventListen, listen},
    {cmd::kEventUnlisten, unlisten},
    {cmd::kWindowTitle, [](HostCall& c) -> Result<Json> { return Json(c.window.title()); }},
    {cmd::kWindowIsVisible, [](HostCall& c) -> Result<Json> { return Json(c.window.is_visible()); }},
    {cmd::kWindowInnerSize, inner_size},
    {cmd::kUpdaterCheck, updater},
    {cmd::kUpdaterDownload, updater},
    {cmd::kUpdaterInstall, updater},
    {cmd::kProcessRestart, restart, Facility::Process},
};

// Null means either an unknown name or a facility the builder lacks; dispatch answers both alike.
const HostCommand* find_host_command(const Builder& builder, std::string_view name) {
  for (const auto& row : kHostCommands)
    if (row.name == name) return row.needs && !builder.has(*row.needs) ? nullptr : &row;
  return nullptr;
}

}  // namespace

// Reports no error itself: refused text leaves the command unset, which receive answers with
// "invalid request".
PageMessage read_page_message(const std::string& text) {
  PageMessage out;
  // Checked before parsing, so oversized text costs no parse. The limit is 16,777,216 bytes, which
  // leaves 777,216 beside the 16,000,000 base64 characters; a message of exactly the limit passes.
  if (text.size() > kMaxMessageBytes) return out;
  auto parsed = kv3::parse_json_strict(text, {.max_depth = kMaxMessageDepth, .refuse_repeated_keys = false});
  if (!parsed || !parsed->is_object()) return out;
  const Json& message = *parsed;
  if (message.contains("cmd") && message["cmd"].is_string()) out.command = message["cmd"].get<std::string>();
  if (message.contains("args")) out.args = message["args"];
  return out;
}

void CallGate::receive(CallingWindow& window, const PageMessage& message, ResponderPtr responder) const {
  if (window.shows_host_error_page()) {
    responder->reject("This page cannot call the program.");
    return;
  }
  if (message.command.empty()) {
    responder->reject("invalid request");
    return;
  }
  // The command bodies look arguments up by key, which relies on this check.
  if (!message.args.is_object()) {
    responder->reject("invalid arguments for command " + message.command);
    return;
  }
  // Label and address come from the window, not from the message, so a page cannot name its own
  // origin.
  InvokeRequest request{message.command, message.args, window.label(), window.page_url()};
  dispatch(window, std::move(request), std::move(responder));
}

void CallGate::dispatch(CallingWindow& window, InvokeRequest request, ResponderPtr responder) const {
  const CallOrigin origin = is_local_page(request.page_url) ? CallOrigin::Local : CallOrigin::Remote;
  // Without an access function every command is refused, the host's own included.
  Status admitted = builder_.access()
                        ? builder_.access()(request.window_label, request.page_url, origin, request.command)
                        : Status(kv3::fail("Command " + request.command + " not allowed by ACL"));
  if (!admitted) {
    responder->reject(admitted.error());
    return;
  }
  if (commands::is_host_command(request.command)) {
    // A host name without a usable row is rejected here and never reaches invoke.
    const HostCommand* row = find_host_command(builder_, request.command);
    if (!row) {
      responder->reject(request.command + " is not available in this build");
      return;
    }
    HostCall call{app_, builder_, config_, window, request.command, request.args, responder};
    auto result = row->body(call);
    // Must precede the reply below, which would otherwise go through an empty pointer.
    if (!responder) return;  // taken over by an asynchronous operation
    if (result)
      responder->resolve(*result);
    else
      responder->reject(result.error());
    return;
  }
  if (!builder_.invoke()) {
    responder->reject("Command " + request.command + " not found");
    return;
  }
  builder_.invoke()(app_, request, std::move(responder));
}

}  // namespace host
