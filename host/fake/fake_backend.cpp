#include "fake_backend.hpp"

namespace host::fake {

FakeApplication::FakeApplication(Builder builder, HostConfig config)
    : builder_(std::move(builder)), config_(std::move(config)), app_(Paths{}, config_.version) {
  builder_.register_states(app_);
}

Result<int> FakeApplication::run() {
  if (auto s = run_ready_step(app_, config_, builder_.setup_hook()); !s) return s.failure();
  app_.settle();
  return app_.exits.empty() ? 0 : app_.exits.back();
}

Result<std::unique_ptr<Application>> FakeBackend::build(Builder builder, HostConfig config) {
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
