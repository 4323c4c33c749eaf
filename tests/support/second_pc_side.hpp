#pragma once
// The second PC of a pairing as a fake host: its own pairing state, a
// workspace window on its workspace page, a scripted membership check that
// mints a new proof each time, a fake radio status, a manual clock, and a
// link policy that admits only 127.0.0.1.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/product.hpp"
#include "fake_host.hpp"
#include "pairing_fixture.hpp"
#include "paired/address.hpp"
#include "paired/second_pc.hpp"
#include "paired/state.hpp"

namespace kv3::test {

// Loopback only, with a port.
inline Result<paired::GamingPcAddress> loopback_policy(std::string_view address) {
  auto parsed = paired::parse_gaming_pc_address(address);
  if (parsed && parsed->ip != 0x7F000001u) return fail("refused by the test policy");
  return parsed;
}

class SecondPcSide {
 public:
  using Json = nlohmann::json;

  SecondPcSide() {
    app.manage(state);
    app.set_clock(clock);
    auto built = app.build_window({.label = kPairingWindow, .url = config::service_origin() + "/org/qdr-corp/kv-3"});
    EXPECT_TRUE(built.ok());
    window = app.window(kPairingWindow);
    state->link_settings.with([&](paired::LinkSettings& s) {
      s.policy = loopback_policy;
      s.timeouts.receive = std::chrono::seconds(10);
      s.radio_status = [this](host::App&, const lib::Call&) -> Result<Json> {
        std::lock_guard lock(mutex);
        return radio;
      };
    });
    state->settings.with([&](paired::HostSettings& s) {
      s.membership = [this](host::App&, const std::string& slug, const Json& body) -> Result<Json> {
        std::function<Result<Json>(const Json&)> answer;
        {
          std::lock_guard lock(mutex);
          mint_calls.push_back({slug, body});
          answer = answer_mint;
        }
        return answer(body);
      };
    });
  }
  // Ends the link, which also ends its keep-alive.
  ~SecondPcSide() { paired::end_workspace_pairing(app, kPairingSlug); }

  lib::Call call(const std::string& command, Json args = Json::object()) {
    lib::Call c;
    c.command = command;
    c.args = std::move(args);
    c.window_label = kPairingWindow;
    c.slug = kPairingSlug;
    return c;
  }
  Result<lib::Reply> pair(const std::string& code) {
    return paired::companion_pair_body(app, call("companion_pair", {{"invitation", code}}));
  }
  Result<lib::Reply> route(const std::string& operation, Json args = nullptr) {
    return paired::companion_route_body(app, call("companion_route", {{"operation", operation}, {"args", args}}));
  }
  std::optional<paired::PairedLink> link() {
    return pairing_record<paired::PairedLink>(*state);
  }
  bool idle() { return pairing_idle(*state); }
  size_t mints() {
    std::lock_guard lock(mutex);
    return mint_calls.size();
  }

  std::mutex mutex;
  Json radio = {{"inUseElsewhere", false}, {"state", nullptr}};
  std::vector<std::pair<std::string, Json>> mint_calls;
  std::atomic<int> minted{0};
  // The service's answer to "mint": the paired member and a new proof each time.
  std::function<Result<Json>(const Json&)> answer_mint = [this](const Json&) -> Result<Json> {
    return Json{{"handle", kMemberHandle},
                {"profileId", kMemberProfile},
                {"proof", "proof-" + std::to_string(++minted)},
                {"tenant", kPairingSlug}};
  };

  std::shared_ptr<paired::State> state = std::make_shared<paired::State>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<host::fake::FakeWindow> window;
  host::fake::FakeApp app;  // last: its tasks end before the rest goes
};

}  // namespace kv3::test
