#pragma once
// The one road of a page call, for every backend: the page's message is read
// under a size and depth bound, the access check runs (its refusal is the
// reply, word for word), then the host answers its own commands from a table,
// and every other name goes to the program's handler.
#include <string>

#include "host/builder.hpp"

namespace host {

// What the gate needs of the window that sent a call.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  virtual const std::string& label() const = 0;
  virtual std::string page_url() = 0;         // the top-level page address now ("" when none)
  virtual bool shows_host_error_page() = 0;  // the host's own error page calls nothing
  // For the host's own commands.
  virtual int add_listener(const std::string& event) = 0;
  virtual void remove_listener(const std::string& event, int id) = 0;
  virtual std::string title() = 0;
  virtual bool is_visible() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
};

// A page message {"cmd": name, "args": {...}}, read before the parser builds
// anything big: above 16 MiB, nested deeper than 32 or not JSON, it names no
// command.
struct PageMessage {
  std::string command;           // empty when the message names none
  Json args = Json::object();
};
PageMessage read_page_message(const std::string& text);

// The gate of one application: its builder's access check, host commands
// and handler, its configuration's names. Main thread.
class CallGate {
 public:
  CallGate(App& app, const Builder& builder, const HostConfig& config)
      : app_(app), builder_(builder), config_(config) {}

  // A message as it arrives from `window`; `responder` is already made with
  // the message's command name and gets exactly one reply (a host command
  // or handler taken over by a task replies later).
  void receive(CallingWindow& window, const PageMessage& message, ResponderPtr responder) const;
  // A well-formed call: access, then the host's own command, then the handler.
  void dispatch(CallingWindow& window, InvokeRequest request, ResponderPtr responder) const;

 private:
  App& app_;
  const Builder& builder_;
  const HostConfig& config_;
};

}  // namespace host
