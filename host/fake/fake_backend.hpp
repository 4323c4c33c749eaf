#pragma once
// A backend for unit tests: records what the builder registered and in which
// order, builds a FakeApp, and runs the ready step (configured windows, then
// setup) when the application runs.
#include <optional>

#include "fake_host.hpp"
#include "host/call_gate.hpp"
#include "host/builder.hpp"

namespace host::fake {

class FakeApplication : public Application {
 public:
  FakeApplication(Builder builder, HostConfig config);
  App& app() override { return app_; }
  FakeApp& fake() { return app_; }
  // The ready step, then the queued work; the exit code is the last one asked
  // for (0 when none).
  Result<int> run() override;
  // A page message from the window `label`, through the gate the real
  // backend uses (main thread); a task's reply comes once it ends.
  std::shared_ptr<RecordingResponder> call(const std::string& label, const std::string& message);
  const Builder& builder() const { return builder_; }
  const HostConfig& config() const { return config_; }

 private:
  Builder builder_;
  HostConfig config_;
  FakeApp app_;
};

class FakeBackend : public Backend {
 public:
  Result<std::unique_ptr<Application>> build(Builder builder, HostConfig config) override;
  std::optional<std::string> fail_build;  // build fails with this description
  // What the last build saw.
  std::vector<std::string> order;
  // Kept after the caller lets go of what `build` returned.
  std::shared_ptr<FakeApplication> built;
};

}  // namespace host::fake
