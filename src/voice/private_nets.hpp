#pragma once
// Private nets: the Private Radio sheet's one command, and the guards that the
// sheet window's opening and closing share with it.
#include <optional>
#include <string>

#include "kv3/base/url.hpp"
#include "lib/command.hpp"
#include "voice/scope.hpp"

namespace kv3::voice {

// The workspace's radio is joined and its engine reports itself connected.
Status require_radio_workspace(host::App& app, const std::string& slug);

// The arguments of `private_radio`, decoded by the command table (every one
// but the action optional).
struct PrivateRadioArgs {
  std::string action;
  std::optional<std::string> net_id;  // any UUID form
  std::optional<std::string> text;
  std::optional<std::string> fingerprint;
  Json account;  // null when absent
  std::optional<std::string> context;
  std::optional<uint32_t> revision;
};

// The command after the sheet check, with the sheet's workspace.
Result<Json> private_radio_body(host::App& app, const std::string& sheet_slug, const PrivateRadioArgs& args);
// The command table's body: the sheet check, then the body.
Result<lib::Reply> private_radio_command(host::App& app, const lib::Call& call);

}  // namespace kv3::voice
