#pragma once
// The host's updater facility: the launcher page's check, download and install
// calls, answered on the blocking pool. Only the update the last check offered
// can be downloaded, and only its verified download can be installed.
#include <memory>

#include "host/app.hpp"
#include "updater/updater.hpp"

namespace kv3::updater {

using host::Json;

// The host event that reports download progress to the launcher window:
// {"id", "received", "total"} (total null when the server names no length).
inline constexpr std::string_view kProgressEvent = "kv3:update-progress";

class Facility : public host::Updater {
 public:
  Facility(Settings settings, std::shared_ptr<Http> http);
  // operation "check" (no arguments), "download" and "install" ({"id"}).
  void handle(host::App& app, const std::string& operation, const Json& args, host::ResponderPtr reply) override;
  State& state() { return state_; }

 private:
  void check_now(host::App& app, const host::ResponderPtr& reply);
  void download_now(host::App& app, uint64_t id, const host::ResponderPtr& reply);
  void install_now(uint64_t id, const host::ResponderPtr& reply);
  State state_;
};

// The release settings: the configured endpoint and key, this build's target
// and architecture, the running version.
Settings release_settings();
// The facility the program starts with.
std::shared_ptr<host::Updater> release_updater();

}  // namespace kv3::updater
