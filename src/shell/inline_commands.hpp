#pragma once
// The commands that run inside the command handler itself.
#include "lib/command.hpp"
#include "lib/round_trip.hpp"  // kSoftwareUpdateOnly

namespace kv3::lib {

// The download page, opened by `open_downloads`.
std::string download_page_url();

Result<Reply> show_controls_command(host::App& app, const Call& call);
Result<Reply> open_downloads_command(host::App& app, const Call& call);
Result<Reply> focus_workspace_command(host::App& app, const Call& call);
Result<Reply> get_installation_command(host::App& app, const Call& call);

}  // namespace kv3::lib
