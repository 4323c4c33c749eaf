/*
 * Bodies of four commands that reply before the handler returns, so they run on the main thread
 * and must not block it. They work through the host's windows, opener and events, and answer with
 * null, a small record or a sentence for the user.
 */
#include "shell/inline_commands.hpp"

#include "lib/caller.hpp"
#include "lib/controls.hpp"
#include "config/product.hpp"

namespace kv3::lib {
namespace {

}  // namespace

std::string download_page_url() { return "https://" + std::string(config::download_host()) + "/kv-3#download"; }

Result<Reply> show_controls_command(host::App& app, const Call& call) {
  // An unknown section is not an error: `controls` is shown and no section event is sent.
  const auto section = arg_opt_text(call, "section");
  reveal_controls(app);
  if (section && (*section == "about" || *section == "workspaces" || *section == "updates"))
    (void)emit_text_to_controls(app, "ulmix:native-section", *section);
  return nullptr;
}

Result<Reply> open_downloads_command(host::App& app, const Call&) {
  if (!app.opener().open_url(download_page_url())) return fail("Your browser could not be opened.");
  return nullptr;
}

Result<Reply> focus_workspace_command(host::App& app, const Call& call) {
  const std::string label = arg_text(call, "label");
  // Checked before the lookup, so a label that belongs to no workspace gets this answer whether or
  // not such a window is open.
  if (!workspace_slug_of_label(label)) return fail("Choose an ULMIX window.");
  auto target = app.get_window(label);
  if (!target || target->label() != label) return fail("This window is already closed.");
  if (!target->show()) return fail("The window could not be shown.");
  if (!target->set_focus()) return fail("The window could not be focused.");
  return nullptr;
}

Result<Reply> get_installation_command(host::App&, const Call&) {
  // The Linux package is updated from the download page, not by an installer
  // run from the program.
  Reply record = Reply::object();
  record["platform"] = "linux";
  record["automaticUpdates"] = false;
  return record;
}

}  // namespace kv3::lib
