#pragma once
// Private nets: the Private Radio sheet's one command, and the guards that the
// sheet window's opening and closing share with it.
#include <optional>
#include <string>

#include "kv3/base/url.hpp"
#include "lib/command.hpp"
#include "voice/scope.hpp"

namespace kv3::voice {

inline constexpr std::string_view kPrivateRadioPagePath = "/private-radio.html";
inline constexpr std::string_view kNotASheet = "Open Private Radio from the KV-3 console.";

// The program's own Private Radio page: the local-page origin as the host
// serves it, no port or user info, exactly its path, no query or fragment
// (an empty one counts as present).
bool is_private_radio_page(const Url& url);
// The slug of the sheet's workspace when the window is a Private Radio sheet
// showing its page; otherwise "Open Private Radio from the KV-3 console.".
Result<std::string> require_private_radio_sheet(std::string_view label, const std::optional<std::string>& page_url);
Result<std::string> require_private_radio_sheet(host::App& app, const lib::Call& call);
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
