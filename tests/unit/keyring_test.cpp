// The libsecret store against a real gnome-keyring. The test starts itself
// again inside a private D-Bus session (dbus-run-session) whose keyring is
// unlocked without a prompt, in a throw-away home folder; the real user's
// keyring is never touched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth_broker/saved_sign_in.hpp"
#include "fake_host.hpp"
#include "platform/credential_store.hpp"

namespace kv3 {
namespace {

using platform::SecretKind;
using platform::StoreError;

const char* kChildMode = "KV3_KEYRING_TEST_CHILD";

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs this test binary again for `filter`, inside its own session bus with
// gnome-keyring unlocked: found by its address ("keyring") or only as the
// socket $XDG_RUNTIME_DIR/bus ("keyring-xdg"); or with an address where no
// bus listens ("nobus"); or with no session bus at all and a stand-in
// dbus-launch first on PATH that records each start ("nosession"), under a
// DISPLAY of a made-up name: GLib starts dbus-launch only where one is set.
int run_child(const std::string& filter, const std::string& mode) {
  char templ[] = "/tmp/kv3-keyring-XXXXXX";
  if (!::mkdtemp(templ)) return -1;
  std::string home = templ;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string env = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") +
                    (mode == "nosession" ? "-u DBUS_SESSION_BUS_ADDRESS DISPLAY=:kv3-no-display " : "") +
                    "HOME=" + home + " XDG_DATA_HOME=" + home +
                    "/data XDG_CONFIG_HOME=" + home + "/config XDG_RUNTIME_DIR=" + home + " " + kChildMode + "=" +
                    mode + " ";
  std::string cmd;
  if (mode == "nobus") {
    cmd = env + "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus '" + self + "' --gtest_filter=" + filter;
  } else if (mode == "nosession") {
    std::filesystem::create_directory(home + "/bin");
    std::ofstream(home + "/bin/dbus-launch") << "#!/bin/sh\necho \"$*\" >> \"$HOME/dbus-launch-started\"\nexit 1\n";
    std::filesystem::permissions(home + "/bin/dbus-launch", std::filesystem::perms::owner_all);
    cmd = env + "PATH=" + home + "/bin:\"$PATH\" '" + self + "' --gtest_filter=" + filter;
  } else {
    std::string config;
    if (mode == "keyring-xdg") {
      // The usual session bus, also listening at $XDG_RUNTIME_DIR/bus; the
      // test itself then runs without the bus's address.
      std::ofstream(home + "/session.conf") << "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                                                "<listen>unix:path=" + home + "/bus</listen></busconfig>\n";
      config = "--config-file=" + home + "/session.conf ";
    }
    cmd = env + "timeout 120 dbus-run-session " + config +
          "-- sh -c 'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && " +
          (mode == "keyring-xdg" ? "unset DBUS_SESSION_BUS_ADDRESS && " : "") + "exec \"$0\" --gtest_filter=" +
          filter + "' '" + self + "'";
  }
  int status = std::system(cmd.c_str());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool in_child(const char* mode) {
  const char* m = std::getenv(kChildMode);
  return m && std::string(m) == mode;
}

TEST(RealKeyring, StoresReadsAndRemovesThroughLibsecret) {
  if (!in_child("keyring") && !in_child("keyring-xdg")) {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    for (const char* mode : {"keyring", "keyring-xdg"})
      EXPECT_EQ(run_child("RealKeyring.StoresReadsAndRemovesThroughLibsecret", mode), 0) << mode;
    return;
  }
  if (in_child("keyring-xdg")) {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  }
  auto store = platform::system_credential_store();
  const std::string service = "space.qdrcorp.kv3.public.test";

  auto none = store->read(service, "qdr-corp", SecretKind::Text);
  ASSERT_TRUE(none.ok()) << none.failure->detail;
  EXPECT_FALSE(none.secret);

  ASSERT_FALSE(store->write(service, "qdr-corp", "first", SecretKind::Text, "test entry"));
  ASSERT_FALSE(store->write(service, "qdr-corp", "second – ü", SecretKind::Text, "test entry"));
  auto text = store->read(service, "qdr-corp", SecretKind::Text);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text.secret, "second – ü") << "a write replaces the entry";

  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 37 + 200);
  ASSERT_FALSE(store->write(service, "vault", key, SecretKind::Binary, "test key"));
  auto binary = store->read(service, "vault", SecretKind::Binary);
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(*binary.secret, key);
  EXPECT_EQ(store->read(service, "vault", SecretKind::Text).failure->kind, StoreError::NotText);

  // Entries are found by the two attributes, as the desktop's keyring tools do.
  EXPECT_EQ(run("secret-tool lookup service " + service + " account qdr-corp"), "second – ü");

  EXPECT_FALSE(store->remove(service, "qdr-corp"));
  EXPECT_FALSE(store->remove(service, "qdr-corp")) << "removing a missing entry succeeds";
  EXPECT_FALSE(store->read(service, "qdr-corp", SecretKind::Text).secret);
  EXPECT_EQ(*store->read(service, "vault", SecretKind::Binary).secret, key) << "other accounts stay";

  // The saved sign-in through the broker's operations.
  host::fake::FakeApp app;
  auto state = std::make_shared<auth_broker::BrokerState>();
  app.manage(state);
  const auth_broker::Credential credential{std::string(64, 'c'), "/org/qdr-corp/kv-3"};
  ASSERT_TRUE(auth_broker::credential_store_blocking(app, "qdr-corp", credential).ok());
  EXPECT_EQ(run("secret-tool lookup service space.qdrcorp.kv3.public.zadider account qdr-corp"),
            auth_broker::stored_form(credential));
  auto loaded = auth_broker::credential_store_op(app, "qdr-corp");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(**loaded, credential);
  ASSERT_TRUE(auth_broker::credential_store_blocking(app, "qdr-corp", std::nullopt).ok());
  EXPECT_FALSE(*auth_broker::credential_store_op(app, "qdr-corp"));

  // A locked keyring whose unlock prompt cannot be shown reads as locked.
  ASSERT_FALSE(store->write(service, "locked", "x", SecretKind::Text, "test entry"));
  run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" 2>&1");
  auto locked = store->read(service, "locked", SecretKind::Text);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.failure->kind, StoreError::Locked) << locked.failure->detail;
}

TEST(RealKeyring, NoSecretServiceOnTheBusIsUnusable) {
  if (!in_child("nobus")) {
    EXPECT_EQ(run_child("RealKeyring.NoSecretServiceOnTheBusIsUnusable", "nobus"), 0);
    return;
  }
  auto store = platform::system_credential_store();
  auto read = store->read("space.qdrcorp.kv3.public.test", "qdr-corp", SecretKind::Text);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.failure->kind, StoreError::Unusable);
  host::fake::FakeApp app;
  app.manage(std::make_shared<auth_broker::BrokerState>());
  EXPECT_EQ(auth_broker::credential_store_op(app, "qdr-corp").error(), "Credential storage unavailable");
}

// Without a session bus the store is unusable at once, and no bus is ever
// launched for it (GLib would otherwise fork the program to run dbus-launch).
TEST(RealKeyring, NoSessionBusIsUnusableAndLaunchesNone) {
  if (!in_child("nosession")) {
    EXPECT_EQ(run_child("RealKeyring.NoSessionBusIsUnusableAndLaunchesNone", "nosession"), 0);
    return;
  }
  auto store = platform::system_credential_store();
  for (int i = 0; i < 2; ++i) {
    auto read = store->read("space.qdrcorp.kv3.public.test", "qdr-corp", SecretKind::Text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.failure->kind, StoreError::Unusable);
  }
  EXPECT_EQ(store->write("space.qdrcorp.kv3.public.test", "qdr-corp", "x", SecretKind::Text, "test")->kind,
            StoreError::Unusable);
  host::fake::FakeApp app;
  app.manage(std::make_shared<auth_broker::BrokerState>());
  EXPECT_EQ(auth_broker::credential_store_op(app, "qdr-corp").error(), "Credential storage unavailable");
  EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("HOME")) + "/dbus-launch-started"))
      << "a session bus was launched";
}

}  // namespace
}  // namespace kv3
