/*
 * Runs a program against the fake host: build wraps the builder and configuration in a
 * FakeApplication, run performs the ready step and drains the queued work, and call sends a page
 * message through the call gate. GateWindow presents a FakeWindow to that gate, so the label,
 * address and listeners it sees are the fake's. States are registered in the constructor and so
 * exist before run or call.
 */
#include "fake_backend.hpp"

namespace host::fake {

namespace {

class GateWindow : public CallingWindow {
 public:
  explicit GateWindow(FakeWindow& window) : window_(window) {}
  const std::string& label() const override { return window_.label(); }
  std::string page_url() override {
    // A failed address query, as after the window was closed, reads as an empty address.
    auto url = window_.url();
    return url ? *url : "";
  }
  bool shows_host_error_page() override { return false; }
  int add_listener(const std::string& event) override { return window_.add_listener(event); }
  void remove_listener(const std::string& event, int id) override { window_.remove_listener(event, id); }
  std::string title() override { return window_.spec().title; }
  bool is_visible() override {
    auto visible = window_.is_visible();
    return visible && *visible;
  }
  Result<PhysicalSize> inner_size() override { return window_.inner_size(); }

 private:
  FakeWindow& window_;
};

}  // namespace

FakeApplication::FakeApplication(Builder builder, HostConfig config)
    : builder_(std::move(builder)), config_(std::move(config)), app_(Paths{}, config_.version) {
  builder_.register_states(app_);
}

Result<int> FakeApplication::run() {
  if (auto s = run_ready_step(app_, config_, builder_.setup_hook()); !s) return s.failure();
  app_.settle();
  // After exit(2) and then exit(5) the result is 5; the fake only records the codes and keeps
  // running.
  return app_.exits.empty() ? 0 : app_.exits.back();
}

std::shared_ptr<RecordingResponder> FakeApplication::call(const std::string& label, const std::string& message) {
  auto responder = std::make_shared<RecordingResponder>();
  auto window = app_.window(label);
  if (!window) {
    responder->reject("no window labelled " + label);
    return responder;
  }
  GateWindow caller(*window);
  CallGate(app_, builder_, config_).receive(caller, read_page_message(message), responder);
  return responder;
}

Result<std::unique_ptr<Application>> FakeBackend::build(Builder builder, HostConfig config) {
  // Taken before the builder is moved away, and kept even when fail_build makes the build fail.
  order = builder.order();
  if (fail_build) return kv3::fail(*fail_build);
  built = std::make_shared<FakeApplication>(std::move(builder), std::move(config));
  struct Handle : Application {
    std::shared_ptr<FakeApplication> target;
    App& app() override { return target->app(); }
    Result<int> run() override { return target->run(); }
  };
  auto handle = std::make_unique<Handle>();
  handle->target = built;
  return std::unique_ptr<Application>(std::move(handle));
}

}  // namespace host::fake
