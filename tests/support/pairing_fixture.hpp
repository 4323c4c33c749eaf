/*
 * Sets up one workspace window and the pairing settings for each test, then waits for the pairing
 * threads to end. A test can call host_invitation(), connect a client to the port that port_of()
 * finds and send what request() builds; the membership callback records each check and answers
 * through answer_membership. Checks may come from other threads, so the fixture touches
 * membership_calls only under mutex.
 */
#pragma once
// A fake host hosting pairings on loopback: the workspace window, a scripted
// membership check (the service's answers), loopback addresses admitted by
// the address policy and an ephemeral port.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/product.hpp"
#include "fake_host.hpp"
#include "game_fixture.hpp"
#include "pairing_client.hpp"
#include "paired/hosting.hpp"
#include "paired/state.hpp"
#include "pairing_state.hpp"

namespace kv3::test {

inline const std::string kPairingSlug = "qdr-corp";
// The part after "workspace-" has to match kPairingSlug: hosting starts from the window, but
// TearDown ends it by slug.
inline const std::string kPairingWindow = "workspace-qdr-corp";
inline const std::string kMemberProfile = "6F1C2D3E-4B5A-4968-8776-A5B4C3D2E1F0";
inline const std::string kMemberHandle = "Jon_Arris";

class PairingFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    app.manage(paired_state);
    auto built = app.build_window({.label = kPairingWindow, .url = config::service_origin() + "/org/qdr-corp/kv-3"});
    ASSERT_TRUE(built.ok());
    window = app.window(kPairingWindow);
    paired::HostSettings s;
    s.port = 0;  // ephemeral
    s.address_policy = [](std::string_view a) -> Result<std::string> {
      if (a == "127.0.0.1" || a == "127.0.0.2") return std::string(a);
      return fail("refused by the test policy");
    };
    s.membership = [this](host::App&, const std::string& slug, const Json& body) {
      {
        // The lock ends before the answer is made, so an answer that blocks or calls
        // verify_calls() does not deadlock.
        std::lock_guard lock(mutex);
        membership_calls.push_back({slug, body});
      }
      // Looked up at each call, so a test can replace answer_membership after SetUp.
      return answer_membership(body);
    };
    s.receive_timeout = std::chrono::seconds(10);
    paired_state->settings.with([&](paired::HostSettings& v) { v = s; });
  }

  // The membership callback holds this, so no pairing thread may outlive the fixture: the hosting
  // is ended first, then the thread count is waited down to zero.
  void TearDown() override {
    paired::end_workspace_pairing(app, kPairingSlug);
    if (manual_clock) manual_clock->advance(std::chrono::seconds(1));
    // Listener and connection threads see the new generation and end.
    bool ended = app.run_until(
        [&] {
          // Manual time stands still unless moved, so each poll adds 250 ms to let threads that
          // wait on that clock reach their deadlines.
          if (manual_clock) manual_clock->advance(std::chrono::milliseconds(250));
          return paired_state->running_threads.load() == 0;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "pairing threads still running";
  }

  void use_manual_clock() {
    manual_clock = std::make_shared<ManualClock>();
    app.set_clock(manual_clock);
  }

  void set(const std::function<void(paired::HostSettings&)>& change) { paired_state->settings.with(change); }

  // The service's answers: the hosting's identity and every proof confirmed.
  std::function<Result<Json>(const Json& body)> answer_membership = [](const Json& body) -> Result<Json> {
    Json answer = {{"profileId", kMemberProfile}, {"handle", kMemberHandle}, {"tenant", kPairingSlug}};
    // Only a verify gets the verified member; other actions get the identity alone.
    if (body.value("action", "") == "verify") answer["verified"] = true;
    return answer;
  };

  size_t verify_calls() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [slug, body] : membership_calls) n += body.value("action", "") == "verify";
    return n;
  }

  Result<Json> host(const std::string& address = "127.0.0.1") { return paired::host_pairing(app, window, address); }

  // Hosts and reads back the invitation (its address carries the real port).
  paired::Invitation host_invitation(const std::string& address = "127.0.0.1") {
    auto hosted = host(address);
    EXPECT_TRUE(hosted.ok()) << (hosted.ok() ? "" : hosted.error());
    // EXPECT does not stop the test, so a failed hosting has to return here before its value is
    // read.
    if (!hosted) return {};
    auto inv = read_invitation_code(hosted->at("invitation").get<std::string>());
    EXPECT_TRUE(inv.has_value());
    return inv.value_or(paired::Invitation{});
  }
  static uint16_t port_of(const paired::Invitation& inv) {
    return static_cast<uint16_t>(std::stoi(inv.address.substr(inv.address.find(':') + 1)));
  }

  static Json request(const std::string& operation, Json sequence, const std::string& secret,
                      const std::string& proof = "proof-1", Json args = nullptr) {
    Json r = {{"sequence", std::move(sequence)}, {"operation", operation}, {"secret", secret}, {"proof", proof}};
    // A null args leaves the member out rather than sending null; sequence is Json so that a test
    // can also send one of the wrong type.
    if (!args.is_null()) r["args"] = std::move(args);
    return r;
  }

  // A copy of the hosting record (none when not hosting).
  std::optional<paired::Hosting> hosting() {
    return pairing_record<paired::Hosting>(*paired_state);
  }
  bool idle() { return pairing_idle(*paired_state); }
  // Waits in real time for a condition another thread brings about.
  bool eventually(const std::function<bool()>& condition) { return app.run_until(condition, std::chrono::seconds(20)); }

  testing::TempDir dir;  // the app's private folders
  // Declared after dir, whose path it reads. The members below it are destroyed before it, one
  // more reason for TearDown to wait for the threads.
  host::fake::FakeApp app{host::Paths{dir.path() / "local", dir.path() / "roaming", dir.path() / "res"}};
  std::shared_ptr<paired::State> paired_state = std::make_shared<paired::State>();
  std::shared_ptr<host::fake::FakeWindow> window;
  std::shared_ptr<ManualClock> manual_clock;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> membership_calls;
};

}  // namespace kv3::test
