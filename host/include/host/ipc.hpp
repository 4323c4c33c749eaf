#pragma once
#include <atomic>
#include <memory>

#include "host/types.hpp"

namespace host {

class App;

// One-shot reply channel back to the page: exactly one of resolve/reject takes
// effect; later calls are ignored and counted (tests treat them as faults).
class Responder {
 public:
  virtual ~Responder() = default;
  void resolve(const Json& value) {
    if (claim()) sent([&] { send_value(value); });
  }
  // For replies whose object members must keep their order (records written in
  // declared order): the page receives exactly this JSON text.
  void resolve_ordered(const nlohmann::ordered_json& value) {
    if (claim()) sent([&] { send_json_text(value.dump()); });
  }
  void reject(const std::string& message) {
    if (claim()) sent([&] { send_error(message); });
  }
  // True once the reply has been handed on: a thread that sees it also sees
  // what the reply wrote, though another thread sent it.
  bool replied() const { return replied_.load(std::memory_order_acquire); }
  int extra_replies() const { return extra_.load(); }

 protected:
  virtual void send_value(const Json& value) = 0;
  virtual void send_error(const std::string& message) = 0;
  // Backends that can hand the page a JSON text directly override this; the
  // default re-parses it (object members then come out in byte order).
  virtual void send_json_text(const std::string& text) { send_value(Json::parse(text)); }

 private:
  bool claim() {
    bool expected = false;
    if (claimed_.compare_exchange_strong(expected, true)) return true;
    ++extra_;
    return false;
  }
  template <typename Send>
  void sent(Send send) {
    send();
    replied_.store(true, std::memory_order_release);
  }
  std::atomic<bool> claimed_{false};
  std::atomic<bool> replied_{false};
  std::atomic<int> extra_{0};
};
using ResponderPtr = std::shared_ptr<Responder>;

struct InvokeRequest {
  std::string command;
  Json args = Json::object();
  std::string window_label;  // calling window
  std::string page_url;      // its current top-level page address at the time of the call
};

// Called on the main thread after the access check admitted the call.
using InvokeHandler = std::function<void(App&, const InvokeRequest&, ResponderPtr)>;

// The access check the host runs before the handler; a failure's message is
// the rejection text. `origin` is Local only for pages of the asset table.
using AccessCheck = std::function<Status(const std::string& label, const std::string& page_url, CallOrigin origin,
                                         const std::string& command)>;

}  // namespace host
