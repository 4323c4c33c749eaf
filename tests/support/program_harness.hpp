#pragma once
// The GUI harness built from the program's own start-up pieces (builder,
// generated context with the resolved access tables, command handler), with
// every web context routed to a stand-in service. Only the setup step is left
// out, so a test opens its windows itself.
#include <webkit2/webkit2.h>

#include "config/context.hpp"
#include "fake_service.hpp"
#include "gui_harness.hpp"
#include "config/local_assets.hpp"
#include "shell/startup.hpp"
#include "webkit_test_env.hpp"

namespace kv3::testing {

inline void route_every_context_to(test::FakeService& service) {
  static bool routed = [&service] {
    host::gtk::set_web_context_hook(
        [&service](void* context) { test::route_context_to(WEBKIT_WEB_CONTEXT(context), service); });
    return true;
  }();
  (void)routed;
}

inline GuiHarness& program_harness(test::FakeService& service) {
  route_every_context_to(service);
  auto context = config::generated_context(config::compiled_asset_table());
  auto builder = lib::make_builder({.setup = [](host::App&) { return Status{}; }});
  builder.access_check(context.access);
  return GuiHarness::build(std::move(builder), config::host_config(context));
}

// The same with the program's own setup step: the public workspace window,
// the global-shortcut handler, the menu and deep links.
inline GuiHarness& program_harness_with_setup(test::FakeService& service) {
  route_every_context_to(service);
  auto context = config::generated_context(config::compiled_asset_table());
  auto builder = lib::make_builder({});
  builder.access_check(context.access);
  return GuiHarness::build(std::move(builder), config::host_config(context), {"kv3"});
}

}  // namespace kv3::testing
