#include <gtest/gtest.h>

#include <mutex>

#include "config/access.hpp"
#include "config/product.hpp"
#include "fake_backend.hpp"
#include "lib/caller.hpp"
#include "shell/command_table.hpp"

namespace kv3::lib {
namespace {

std::string service(std::string_view rest) { return "https://" + std::string(config::service_host()) + std::string(rest); }

// A message {"cmd": command, "args": {"d": [[...]]}} nested `depth` levels in all.
std::string nested_call(const std::string& command, int depth) {
  return R"({"cmd":")" + command + R"(","args":{"d":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
         "}}";
}

// A call of app.version exactly `size` bytes long.
std::string call_of_size(size_t size) {
  const std::string head = R"({"cmd":"app.version","args":{"pad":")", tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

// The application through the fake backend, with the real access data and a
// copy of the command table whose bodies only record that they ran.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<std::vector<CommandSpec>>(command_table());
    for (auto& spec : *table)
      spec.body = [this, name = std::string(spec.name)](host::App&, const Call&) -> Result<Reply> {
        std::lock_guard lock(mutex);
        ran.push_back(name);
        return Reply(name);
      };
    auto authority = config::build_access_authority();
    ASSERT_TRUE(authority) << authority.error();
    host::Builder builder;
    builder.invoke_handler(invoke_handler(table));
    builder.access_check(config::access_check(std::make_shared<const config::AccessAuthority>(std::move(*authority))));
    auto built = backend.build(std::move(builder), {.product_name = "KV-3", .version = "9.9.9", .identifier = "kv3.id"});
    ASSERT_TRUE(built);
    application = std::move(*built);
    auto& app = backend.built->fake();
    ASSERT_TRUE(app.build_window({.label = "controls", .url = "kv3://localhost/", .title = "Controls"}));
    ASSERT_TRUE(app.build_window({.label = "workspace-qdr-corp", .url = service("/org/qdr-corp/kv-3")}));
    ASSERT_TRUE(app.build_window({.label = "game-overlay-qdr-corp", .url = service("/org/qdr-corp/kv-3")}));
  }

  // The one reply to `message` from `label`, once every task ended.
  std::shared_ptr<host::fake::RecordingResponder> call(const std::string& label, const std::string& message) {
    auto reply = backend.built->call(label, message);
    EXPECT_TRUE(backend.built->fake().settle());
    EXPECT_EQ(reply->sends, 1) << message.substr(0, 80);
    EXPECT_EQ(reply->extra_replies(), 0);
    return reply;
  }

  host::fake::FakeBackend backend;
  std::unique_ptr<host::Application> application;
  std::mutex mutex;
  std::vector<std::string> ran;  // bodies, in order
};

// Reading, access refusal, then the caller column, then the body: each step
// answers with its own text and nothing after it runs.
TEST_F(Gate, EachStepRefusesBeforeTheNext) {
  const struct {
    const char* label;
    std::string message;
    Json value;             // the reply when it succeeds
    std::string error;      // else its refusal
    const char* body = "";  // the body that ran ("" none)
  } cases[] = {
      {"controls", "not json", nullptr, "invalid request"},
      {"controls", R"({"args":{}})", nullptr, "invalid request"},
      {"controls", R"({"cmd":"show_controls","args":[]})", nullptr, "invalid arguments for command show_controls"},
      // Access refuses before the caller column would (it says "Software update only").
      {"workspace-qdr-corp", R"({"cmd":"get_workspaces"})", nullptr, config::acl_refusal("get_workspaces")},
      {"controls", R"({"cmd":"no_such_command"})", nullptr, config::acl_refusal("no_such_command")},
      // Admitted (the overlay is in the workspace group); its caller column refuses.
      {"game-overlay-qdr-corp", R"({"cmd":"show_controls"})", nullptr, std::string(kWorkspaceRequired)},
      {"workspace-qdr-corp", R"({"cmd":"show_controls"})", "show_controls", "", "show_controls"},
      {"workspace-qdr-corp", R"({"cmd":"voice_status"})", "voice_status", "", "voice_status"},  // a task
      // The host's own commands: access first, then the host's table.
      {"workspace-qdr-corp", R"({"cmd":"app.version"})", nullptr, config::acl_refusal("app.version")},
      {"controls", R"({"cmd":"app.version"})", "9.9.9"},
      {"controls", R"({"cmd":"app.name"})", "KV-3"},
      {"controls", R"({"cmd":"app.identifier"})", "kv3.id"},
      {"controls", R"({"cmd":"window.title"})", "Controls"},
      {"controls", R"({"cmd":"window.inner_size"})", {{"width", 800}, {"height", 600}}},
      {"controls", R"({"cmd":"event.listen"})", nullptr, "listen needs an event name"},
      {"controls", R"({"cmd":"event.unlisten","args":{"event":"x"}})", nullptr,
       "unlisten needs an event name and a listener id"},
      {"controls", R"({"cmd":"updater.check"})", nullptr, "The updater is not available."},
      {"controls", R"({"cmd":"process.restart"})", nullptr, "process.restart is not available in this build"},
      {"controls", R"({"cmd":"app.bundle_type"})", nullptr, "app.bundle_type is not available in this build"},
      // The message bound: 32 levels and 16 MiB pass, one more of either does not.
      {"controls", nested_call("app.version", 32), "9.9.9"},
      {"controls", nested_call("app.version", 33), nullptr, "invalid request"},
      {"controls", call_of_size(16 * 1024 * 1024), "9.9.9"},
      {"controls", call_of_size(16 * 1024 * 1024 + 1), nullptr, "invalid request"},
  };
  for (const auto& c : cases) {
    ran.clear();
    auto reply = call(c.label, c.message);
    const std::string what = c.message.substr(0, 80);
    if (c.error.empty()) {
      ASSERT_TRUE(reply->value) << what << ": " << reply->error.value_or("");
      EXPECT_EQ(*reply->value, c.value) << what;
    } else {
      EXPECT_EQ(reply->error.value_or(""), c.error) << what;
    }
    EXPECT_EQ(ran, *c.body ? std::vector<std::string>{c.body} : std::vector<std::string>{}) << what;
  }
}

TEST_F(Gate, ListenersAreTheCallingWindowsOwn) {
  auto first = call("controls", R"({"cmd":"event.listen","args":{"event":"ulmix:voice"}})");
  auto second = call("controls", R"({"cmd":"event.listen","args":{"event":"ulmix:voice"}})");
  ASSERT_TRUE(first->value && second->value);
  EXPECT_NE(*first->value, *second->value);
  auto controls = backend.built->fake().window("controls");
  EXPECT_EQ(controls->listeners()["ulmix:voice"].size(), 2u);
  Json unlisten = {{"cmd", "event.unlisten"}, {"args", {{"event", "ulmix:voice"}, {"id", *first->value}}}};
  EXPECT_EQ(*call("controls", unlisten.dump())->value, nullptr);
  EXPECT_EQ(controls->listeners()["ulmix:voice"], std::set<int>{second->value->get<int>()});
}

}  // namespace
}  // namespace kv3::lib
